// An API request's input bound to a record: the method and Content-Type pick JSON, a url-encoded form
// or (any other type, multipart included) the query alone. The input is
// "method\ncontent-type\nquery\nbody".
#include "api/binding.hpp"
#include "api/media_type.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace korvane::api;

namespace {

// The text before the next newline; the rest after it.
std::string line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string first(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Request r;
  r.method = line(rest);
  std::string contentType = line(rest);
  r.rawQuery = line(rest);
  r.body = rest;
  (void)parseMediaType(contentType);
  r.header.add("Content-Type", std::move(contentType));

  int32_t deviceID = 0;
  uint32_t port = 0;
  const std::array<BindField, 2> fields = {BindField{"device_id", "device_id", &deviceID},
                                           BindField{"proxy_port", "proxy_port", &port}};
  (void)bindRequest(r, fields);
  return 0;
}
