#pragma once
// Binding a JSON body.

#include "api/binding.hpp"

#include <string_view>

namespace korvane::api {

// Fills the fields from the first JSON value of `body`, an object or null. Member names are matched
// exactly first, then without regard to case; unknown members and null values are skipped. A blank body
// fails with "EOF"; a value that is not an integer of the field's width fails like
// `json: cannot unmarshal string into field "device_id" of type int32`.
Status bindJSON(std::string_view body, std::span<const BindField> fields);

}  // namespace korvane::api
