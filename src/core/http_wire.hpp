#pragma once
// Pieces of the HTTP/1.1 wire format that the client, the proxy port and the API server share: how large
// a request or response head may be, what a token is, how a header name is written canonically, how
// "host:port" is split and joined, and the one-shot answer to a request that cannot be read.

#include "core/asio.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A head (start line and header fields) larger than this is refused: as large as common servers allow,
// so requests with big cookies pass, and small enough that no peer can make us hold more.
inline constexpr size_t kMaxHeadBytes = 1 << 20;

// RFC 9110 token characters: letters, digits and !#$%&'*+-.^_`|~. Methods and header names are tokens.
bool isTokenChar(char c);
// A non-empty run of token characters.
bool isToken(std::string_view s);

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in capitals, the
// rest in lower case. A name with a byte that is not a token character is returned as it is.
std::string canonicalHeaderKey(std::string_view name);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[v6]:port". Nothing when the port's colon is missing, or when brackets or colons stand
// anywhere else (an IPv6 address needs its brackets here).
std::optional<HostPort> splitHostPort(std::string_view address);

// "host:port", the host in brackets when it holds a colon (an IPv6 address).
std::string joinHostPort(std::string_view host, std::string_view port);

// The answers to a request that cannot be read or is refused before it is served.
enum class Refusal : unsigned {
  BadRequest = 400,
  PayloadTooLarge = 413,
  URITooLong = 414,
  HeaderFieldsTooLarge = 431,
  ServiceUnavailable = 503,
};

// "HTTP/1.1 431 Request Header Fields Too Large" with a plain-text body of the status line's code and
// reason, and "Connection: close": the connection ends after it.
std::string refusalResponse(Refusal refusal);

// Writes refusalResponse(refusal); a failure to write is of no consequence, the connection ends anyway.
awaitable<void> writeRefusal(TcpSocket& socket, Refusal refusal);

}  // namespace korvane
