#include "core/error.hpp"

#include "core/text.hpp"

namespace korvane {

Error Error::fromCode(std::error_code code) { return Error(code.message(), code); }

std::string causeText(std::error_code code) {
  std::string text = code.message();
  if (!text.empty()) text[0] = lowerASCII(text[0]);
  return text;
}

}  // namespace korvane
