/*
 * Checks the login a client sends to an HTTP proxy port. checkProxyAuthorization passes the header
 * to parseBasicCredentials, which strips blanks, checks the scheme, decodes the base64 and splits
 * at the colon; a step that fails there ends as Wrong. Nothing is kept between calls.
 */
#include "proxy/proxy_authorization.hpp"

#include <array>
#include <cstdint>

namespace korvane::proxy {
namespace {

constexpr std::string_view kScheme = "basic";

// Standard base64 (RFC 4648 section 4). Padding is optional, but when present it ends the text and
// makes its length a multiple of four; bits left over in the last symbol must be zero.
std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  if (text.ends_with('=')) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two signs are removed; a third stays in the text and is refused by the table.
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
  }
  // A lone last symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int8_t value = kValues[static_cast<uint8_t>(c)];
    if (value < 0) return std::nullopt;
    // Old bits may run off the top, as only the lowest `held` bits still count. For "YQ", 24 and
    // 16 make 12 bits: 97 ("a") goes out and four zero bits stay.
    bits = bits << 6 | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>(bits >> held & 0xff);
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWithScheme(std::string_view value) {
  if (value.size() <= kScheme.size() || !isBlank(value[kScheme.size()])) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII capital, so B and b both match.
    if ((value[i] | 0x20) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Credentials> parseBasicCredentials(std::string_view headerValue) {
  std::string_view value = trimmed(headerValue);
  if (!startsWithScheme(value)) return std::nullopt;
  auto decoded = decodeBase64(trimmed(value.substr(kScheme.size())));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

LoginCheck checkProxyAuthorization(const UserList& users, std::optional<std::string_view> headerValue) {
  // Without users even a malformed header passes, so this test comes first.
  if (users.empty()) return LoginCheck::Passed;
  if (!headerValue) return LoginCheck::Missing;
  auto credentials = parseBasicCredentials(*headerValue);
  if (!credentials) return LoginCheck::Wrong;
  return users.matches(credentials->name, credentials->password) ? LoginCheck::Passed : LoginCheck::Wrong;
}

}  // namespace korvane::proxy
