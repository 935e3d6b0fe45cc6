#pragma once
// Reading a Content-Type value (RFC 2045 media types: a type, a subtype and ";"-separated parameters).

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace korvane::api {

// The media type of a Content-Type value in lower case ("type/subtype", or a lone token), or why the
// value is malformed ("mime: ..."): a missing or broken subtype, a parameter without "=" and value, a
// parameter named twice. Parameter values may be tokens or quoted strings; a trailing ";" is allowed.
Result<std::string> parseMediaType(std::string_view value);

}  // namespace korvane::api
