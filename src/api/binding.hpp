#pragma once
// Reading an API request's input into a plain record, from a JSON body (json_binding) or from form
// fields (form_binding: the query string, and a url-encoded body for POST, PUT and PATCH).

#include "api/message.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/off_loop.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::api {

// One field of an input record: its JSON member name, its form-field name and where it is stored.
struct BindField {
  std::string_view json;
  std::string_view schema;
  std::variant<int32_t*, uint32_t*> target;
};

// Fills the fields from the request. A content type containing "application/json" (exactly so, with
// any parameters) selects the JSON body, anything else the form fields. Unknown JSON members are
// ignored; unknown form names are errors. Fields keep their values where the input has none. Takes
// time in proportion to the size of the input.
Status bindRequest(const Request& r, std::span<const BindField> fields);

// bindRequest() off the event loop: a body of many megabytes takes a noticeable time to decode, and
// the loop serves every other request meanwhile. `out.bindFields()` lists the record's fields.
template <class Record>
awaitable<Status> BindingRequest(const Request& r, Record& out) {
  auto fields = out.bindFields();
  Status bound = co_await runOffLoop([&] { return bindRequest(r, fields); });
  co_return bound;
}

}  // namespace korvane::api
