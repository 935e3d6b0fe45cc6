#pragma once
// Small text helpers shared by every layer. All of them work on bytes and treat only ASCII letters as
// letters: header names, host names, schemes and the like are ASCII by their own rules, and no helper
// here depends on the process locale.

#include <string>
#include <string_view>

namespace korvane {

// Blank and tab: what separates the parts of a header value.
inline constexpr std::string_view kBlanks = " \t";
// Every ASCII white-space byte.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal when they differ at most in the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// ASCII letters in lower case; every other byte as it is.
std::string toLower(std::string_view s);

// `s` without the bytes of `chars` at either end.
std::string_view trim(std::string_view s, std::string_view chars = kBlanks);

// The two-character escape that JSON and C string literals share for a double quote, a backslash, \b,
// \f, \n, \r and \t; empty for every other byte.
std::string_view backslashEscape(char c);

// The text in double quotes, safe to show inside an error text: quotes and backslashes escaped, control
// bytes as \n, \t, ... or \xNN, a byte that does not begin well-formed UTF-8 as \xNN, and code points
// that print nothing visible or end a line (C1 controls, no-break space, soft hyphen, U+2028, U+2029,
// U+FEFF) as \uNNNN, so a name cannot pass for something else. Other UTF-8 stays as it is.
std::string quote(std::string_view s);

// `s` with every byte for which `keep` is false written as %XX (upper-case hex digits); with
// `spaceAsPlus`, a blank that is not kept becomes "+" instead.
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus = false);

constexpr bool isAlnumASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace korvane
