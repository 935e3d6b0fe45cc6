#pragma once
// SOCKS5 logins: the choice of method in answer to a client's greeting (RFC 1928 section 3) and the
// username/password sub-negotiation (RFC 1929) that follows when that method is chosen.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::proxy::socks5 {

enum Method : uint8_t { kNoAuthentication = 0x00, kUsernamePassword = 0x02, kNoAcceptableMethods = 0xff };

// The method for a greeting offering `offered`: username/password when the port has users (a client
// that does not offer it gets kNoAcceptableMethods), else no authentication.
uint8_t chooseMethod(std::span<const uint8_t> offered, bool usersSet);

// The sub-negotiation's own version number.
inline constexpr uint8_t kUserPassVersion = 1;

struct UserPassRequest {
  std::string name;
  std::string password;
};

// VER ULEN UNAME PLEN PASSWD read from the front of the bytes so far.
struct UserPassParse {
  enum Status { Complete, NeedMore, BadVersion };
  Status status = NeedMore;
  UserPassRequest request;  // with Complete
  // With Complete the bytes the request took; with NeedMore the length the bytes must reach before the
  // request can be known further (the reader reads up to it and parses again).
  size_t size = 0;
};
// Lengths of zero are taken as they come (no user has an empty name or password, so they fail the login).
UserPassParse parseUserPassRequest(std::span<const uint8_t> bytes);

// A client's request; the name and the password are at most 255 bytes each.
std::string encodeUserPassRequest(std::string_view name, std::string_view password);

// The server's answer: VER 1, then STATUS 0 for success or 1 for failure. After a failure the server
// closes the connection.
std::string encodeUserPassReply(bool success);

}  // namespace korvane::proxy::socks5
