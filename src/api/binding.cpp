/*
 * Picks the decoder by content type; a missing header counts as an empty one and so selects form
 * fields.
 */
#include "api/binding.hpp"

#include "api/form_binding.hpp"
#include "api/json_binding.hpp"

namespace korvane::api {

Status bindRequest(const Request& r, std::span<const BindField> fields) {
  if (r.header.get("Content-Type").value_or("").find("application/json") != std::string::npos) {
    return bindJSON(r.body, fields);
  }
  return bindForm(r, fields);
}

}  // namespace korvane::api
