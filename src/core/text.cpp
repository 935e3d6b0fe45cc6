/*
 * Compares, trims, escapes and encodes byte strings without shared state. quote() cuts its input
 * with forEachTextPiece and passes ASCII pieces to appendEscapedASCII, which asks backslashEscape
 * first, so the short escapes are defined in one place. trim() returns a view into its argument,
 * whose bytes must outlive the result.
 */
#include "core/text.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace korvane {
namespace {

// Code points that print nothing visible or end a line.
bool invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

void appendEscapedASCII(std::string& out, unsigned char c) {
  if (auto escape = backslashEscape(static_cast<char>(c)); !escape.empty()) {
    out += escape;
    return;
  }
  if (c == '\a' || c == '\v') {
    out += c == '\a' ? "\\a" : "\\v";
    return;
  }
  if (c >= 0x20 && c != 0x7F) {
    out += static_cast<char>(c);
    return;
  }
  // Exactly four characters and the terminator: byte 0x1b becomes \x1b.
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

}  // namespace

std::string_view backslashEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

bool iequals(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for unequal lengths instead of reading past the end
  // of b.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerASCII);
  return out;
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // A kept byte exists here, so find_last_not_of cannot return npos; " x " gives first 1, last 1,
  // length 1.
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  forEachTextPiece(s, [&](TextPiece kind, uint32_t cp, std::string_view bytes) {
    char buf[11];
    switch (kind) {
      case TextPiece::ASCII:
        appendEscapedASCII(out, static_cast<unsigned char>(cp));
        return;
      case TextPiece::Invalid:
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        out += buf;
        return;
      case TextPiece::Rune:
        if (!invisible(cp)) {
          out += bytes;
          return;
        }
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
        return;
    }
  });
  return out + "\"";
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so c >> 4 stays within 0 to 15 for bytes from 0x80 up; 0xE9 becomes %E9.
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // n input bytes fill n + 1 digits and the rest is padding: "M" (0x4D) makes the group
    // 0x4D0000, digits 19 and 16, hence "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[group >> (18 - 6 * k) & 0x3f] : '=';
  }
  return out;
}

}  // namespace korvane
