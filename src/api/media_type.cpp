/*
 * Checks a whole Content-Type value from left to right and returns only its media type. The part
 * before the first ";" is checked as the type, then a loop takes one parameter per turn. The
 * helpers shorten the view they are given, so each step starts where the last one stopped.
 */
#include "api/media_type.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <unordered_set>

namespace korvane::api {
namespace {

// RFC 2045 token characters: printable ASCII except blanks and the tspecials. Unlike an HTTP token this
// admits "{" and "}".
bool isMediaTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > 0x20 && c < 0x7F && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isMediaTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// When only blanks are left the search gives npos, which the min turns into removing the whole
// view.
void skipBlanks(std::string_view& s) { s.remove_prefix(std::min(s.size(), s.find_first_not_of(kBlanks))); }

// A quoted string or a token; false when neither is there.
bool consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') return !consumeToken(s).empty();
  for (size_t i = 1; i < s.size(); ++i) {
    // The character after a backslash is skipped unread, so an escaped quote does not close the
    // string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> parseMediaType(std::string_view value) {
  const size_t semicolon = std::min(value.find(';'), value.size());
  const std::string_view head = trim(value.substr(0, semicolon), kWhitespace);
  std::string_view rest = value.substr(semicolon);
  std::string_view t = head;
  if (consumeToken(t).empty()) return Error("mime: no media type");
  if (!t.empty()) {
    if (t.front() != '/') return Error("mime: expected slash after first token");
    t.remove_prefix(1);
    if (consumeToken(t).empty()) return Error("mime: expected token after slash");
    if (!t.empty()) return Error("mime: unexpected content after media subtype");
  }
  // Names are held in lower case, so "a=1; A=1" is a duplicate even though the values agree.
  std::unordered_set<std::string> names;
  while (!rest.empty()) {
    // On each turn the rest begins with ";": the split above or the check near the loop's end made
    // sure of it.
    rest.remove_prefix(1);  // ";"
    skipBlanks(rest);
    if (rest.empty()) break;  // a trailing ";" is allowed
    std::string name = toLower(consumeToken(rest));
    skipBlanks(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return Error("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipBlanks(rest);
    if (!consumeValue(rest)) return Error("mime: invalid media parameter");
    skipBlanks(rest);
    if (!rest.empty() && rest.front() != ';') return Error("mime: invalid media parameter");
    if (!names.insert(std::move(name)).second) return Error("mime: duplicate parameter name");
  }
  return toLower(head);
}

}  // namespace korvane::api
