/*
 * Stateless helpers for the SOCKS5 login: one picks the method, the others parse and build the
 * username/password messages. The parser starts again from the first byte on each call, so the
 * caller keeps what it has read.
 */
#include "proxy/socks5_auth.hpp"

#include <algorithm>
#include <cassert>

namespace korvane::proxy::socks5 {

uint8_t chooseMethod(std::span<const uint8_t> offered, bool usersSet) {
  const uint8_t wanted = usersSet ? kUsernamePassword : kNoAuthentication;
  if (std::find(offered.begin(), offered.end(), wanted) == offered.end()) return kNoAcceptableMethods;
  return wanted;
}

UserPassParse parseUserPassRequest(std::span<const uint8_t> bytes) {
  auto needMore = [](size_t size) { return UserPassParse{.status = UserPassParse::NeedMore, .request = {}, .size = size}; };
  if (bytes.empty()) return needMore(2);
  // Checked before the length, so a wrong version is refused on one byte alone.
  if (bytes[0] != kUserPassVersion) return UserPassParse{.status = UserPassParse::BadVersion, .request = {}, .size = 0};
  if (bytes.size() < 2) return needMore(2);
  const size_t nameEnd = 2 + bytes[1];
  // The extra byte is PLEN, read next: with ULEN 2, nameEnd is 4 and 5 bytes are needed; PLEN 3
  // then makes passwordEnd 8.
  if (bytes.size() < nameEnd + 1) return needMore(nameEnd + 1);
  const size_t passwordEnd = nameEnd + 1 + bytes[nameEnd];
  if (bytes.size() < passwordEnd) return needMore(passwordEnd);

  auto text = [&](size_t from, size_t to) { return std::string(bytes.begin() + from, bytes.begin() + to); };
  return UserPassParse{.status = UserPassParse::Complete,
                       .request = {text(2, nameEnd), text(nameEnd + 1, passwordEnd)},
                       .size = passwordEnd};
}

std::string encodeUserPassRequest(std::string_view name, std::string_view password) {
  // Each length goes out as one byte, where 256 would wrap to 0.
  assert(name.size() <= 255 && password.size() <= 255);
  std::string out{static_cast<char>(kUserPassVersion), static_cast<char>(name.size())};
  out += name;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

std::string encodeUserPassReply(bool success) {
  return std::string{static_cast<char>(kUserPassVersion), static_cast<char>(success ? 0 : 1)};
}

}  // namespace korvane::proxy::socks5
