#include "core/json.hpp"

#include <boost/json/parser.hpp>

namespace korvane {

Result<boost::json::value> parseFirstJSONValue(std::string_view text) {
  boost::json::parser parser;
  boost::system::error_code ec;
  // Stops after the first value; the rest of the text is never looked at.
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return Error(ec.message(), ec);
  return parser.release();
}

}  // namespace korvane
