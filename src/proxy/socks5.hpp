#pragma once
// The SOCKS5 side of a proxy port (RFC 1928, with the logins of RFC 1929 when the port has users): CONNECT
// and UDP ASSOCIATE, every outbound socket made by the port's dial procedure from the port's current local
// address.

#include "core/asio.hpp"
#include "core/error.hpp"
#include "proxy/conn.hpp"
#include "proxy/port.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace korvane::proxy {

// Serves one SOCKS5 connection, its buffered bytes (read while sorting it) first.
awaitable<void> serveSocks5Conn(clientBufferedConnection c, PortContext port);

namespace socks5 {

inline constexpr uint8_t kVersion = 5;

enum Command : uint8_t { kConnect = 1, kBind = 2, kUDPAssociate = 3 };
enum AddressType : uint8_t { kIPv4 = 1, kDomainName = 3, kIPv6 = 4 };
enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// A SOCKS address as written on the wire: an IP address (types 1 and 4) or a domain name (type 3).
struct Addr {
  std::variant<asio::ip::address, std::string> host;
  uint16_t port = 0;

  // "host:port" with an IPv6 literal in brackets, as the dial procedure takes it.
  std::string target() const;
  // ATYP, address and port in wire form.
  std::string encode() const;
};

// Parses ATYP, address and port from the front of `bytes`; the size consumed beside it.
std::optional<std::pair<Addr, size_t>> parseAddr(std::span<const uint8_t> bytes);

// A reply: VER, REP, RSV, then the bound address.
std::string encodeReply(uint8_t rep, const Addr& bound);
// A failure reply carries 0.0.0.0:0.
std::string encodeFailure(uint8_t rep);

// A UDP request: RSV RSV FRAG, the destination, then the data.
struct Datagram {
  Addr destination;
  std::span<const uint8_t> data;
};
// Nothing for a datagram shorter than its header or with an unknown address type. FRAG is not looked at.
std::optional<Datagram> parseDatagram(std::span<const uint8_t> bytes);
// The header that goes in front of data relayed back to the client.
std::string encodeDatagramHeader(const Addr& source);

// The reply for a CONNECT whose dial failed, chosen by the error's text: 4 when the name did not resolve,
// else 5 for a refused connection, 3 for an unreachable network, 4 for anything else.
uint8_t replyForDialError(const Error& err);

}  // namespace socks5
}  // namespace korvane::proxy
