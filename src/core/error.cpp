/*
 * Builds errors from system codes or from other errors, and turns them into text.
 */
#include "core/error.hpp"

#include "core/text.hpp"

#include <sstream>

namespace korvane {

Error Error::fromCode(std::error_code code) { return Error(code.message(), code); }

// The cause is flattened through operator<<, so a chain survives: "a" around "b" around "c" keeps
// "b: c", with the innermost code.
Error::Error(std::string text, const Error& cause) : text_(std::move(text)), code_(cause.code()) {
  std::ostringstream out;
  out << cause;
  cause_ = out.str();
}

std::ostream& operator<<(std::ostream& out, const Error& e) {
  out << e.text();
  if (!e.cause().empty()) out << ": " << e.cause();
  return out;
}

std::string causeText(std::error_code code) {
  std::string text = code.message();
  if (!text.empty()) text[0] = lowerASCII(text[0]);
  return text;
}

}  // namespace korvane
