#pragma once
// UTF-8 decoding shared by the JSON writer and the quoting of names in error texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::api {

// The length of the well-formed UTF-8 sequence at the start of `s` (2 to 4) with its code point in
// `cp`, or 0 when `s` does not start with one (ASCII included: callers handle single bytes first).
size_t decodeRune(std::string_view s, uint32_t& cp);

}  // namespace korvane::api
