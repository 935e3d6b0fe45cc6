#pragma once
// Logins on the HTTP side of a proxy port: the "Proxy-Authorization: Basic ..." request header (RFC 7617)
// and the challenge of a 407 answer. Credentials are never logged; only whether a login passed.

#include "core/user_list.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::proxy {

struct Credentials {
  std::string name;
  std::string password;
};

// "Basic <base64 of name:password>": the scheme in any case, blanks after it, the base64 of RFC 4648 with or
// without its padding. The name ends at the first colon; the password may hold colons. Nothing for
// another scheme or a value that does not decode to a name, a colon and a password.
std::optional<Credentials> parseBasicCredentials(std::string_view headerValue);

// The value of Proxy-Authenticate in a 407 answer.
inline constexpr std::string_view kProxyAuthenticate = "Basic realm=\"Korvane Proxy Server\", charset=\"UTF-8\"";

enum class LoginCheck {
  Passed,   // no users are set, or the credentials are a user's
  Missing,  // users are set and the request has no Proxy-Authorization: the usual first request of a
            // client that logs in only when challenged, not a failed login
  Wrong,    // the credentials are no user's, or the header is not Basic credentials
};

// The check of one request's Proxy-Authorization value (nothing when the header is absent).
LoginCheck checkProxyAuthorization(const UserList& users, std::optional<std::string_view> headerValue);

}  // namespace korvane::proxy
