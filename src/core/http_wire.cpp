/*
 * Turns the text parts of HTTP/1.1 into values and back, and builds the reply that ends a refused
 * connection. The token and host:port functions are pure: they take views and return owned
 * strings, so results outlive the input buffer. A refusal runs through three steps: writeRefusal
 * asks refusalResponse for the whole message, which takes its wording from reasonPhrase.
 */
#include "core/http_wire.hpp"

#include "core/text.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>

namespace korvane {
namespace {

std::string_view reasonPhrase(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadRequest: return "Bad Request";
    case Refusal::PayloadTooLarge: return "Payload Too Large";
    case Refusal::URITooLong: return "URI Too Long";
    case Refusal::HeaderFieldsTooLarge: return "Request Header Fields Too Large";
    case Refusal::ServiceUnavailable: return "Service Unavailable";
  }
  // Reached only by a value cast into Refusal that matches no enumerator.
  return "Bad Request";
}

}  // namespace

bool isTokenChar(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    // A hyphen arms the capital for the next character, so "x-FORWARDED-for" becomes
    // "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    // The closing bracket must be followed directly by the colon, so "[::1]" and "[::1]80" give
    // nothing, while "[::1]:80" gives "::1" and "80".
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  // The last colon was taken as the separator, so "::1:80" leaves "::1" as host and is rejected as
  // ambiguous. An empty port, as in "host:", passes.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::string(port);
}

std::string refusalResponse(Refusal refusal) {
  // The same text serves as status and body: "400 Bad Request" gives Content-Length 15.
  const std::string body = std::to_string(static_cast<unsigned>(refusal)) + " " + std::string(reasonPhrase(refusal));
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

awaitable<void> writeRefusal(TcpSocket& socket, Refusal refusal) {
  // asio::buffer does not own the bytes; this local lives in the coroutine frame until the write
  // completes.
  const std::string response = refusalResponse(refusal);
  co_await asio::async_write(socket, asio::buffer(response));
}

}  // namespace korvane
