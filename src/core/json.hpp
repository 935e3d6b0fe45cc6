#pragma once
// Reading JSON the way the peers of this service expect it read: the first value of a text counts, and
// whatever follows it (a second document, stray bytes) is left unread.

#include "core/error.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace korvane {

// The first JSON value of `text`, or the parser's error text when `text` does not begin with a whole
// value (an empty text included).
Result<boost::json::value> parseFirstJSONValue(std::string_view text);

}  // namespace korvane
