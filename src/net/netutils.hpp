#pragma once
// Source-bound dialing: every outbound connection made for a proxy port, and every public-address
// probe, leaves from one chosen local address, and host names are resolved by the DNS server at that
// address's gateway (or the fallback server), never by the system resolver.

#include "core/address.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "net/types.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace korvane::net {

// The dial procedure bound to one local address.
class Dialer {
 public:
  explicit Dialer(Address localIP) : localIP_(std::move(localIP)) {}

  // network: "tcp", "tcp4" or "tcp6"; address: "host:port" (IPv6 literal in brackets). A host name is
  // resolved through the local address's gateway; the connect has a 60-second limit.
  awaitable<Result<TcpSocket>> dialTCP(std::string network, std::string address) const;
  // A UDP socket bound to the local address and connected to the destination.
  awaitable<Result<UdpSocket>> dialUDP(std::string network, std::string address) const;

  const Address& localIP() const { return localIP_; }

 private:
  Address localIP_;
};

Dialer DialContext(const Address& localIP);

// An HTTP client whose connections are opened by DialContext(localIP); no proxy; `timeout` limits each
// request as a whole and the TLS handshake (0: no limit).
http::Client GetHTTPClientWithCustomDialer(const Address& localIP, std::chrono::milliseconds timeout);

// Resolves `hostname` (A and AAAA) through `dnsServer` port 53 and returns the first answer of the
// wanted family, or "hostname %s not support ipv6".
awaitable<Result<std::string>> resolveDNSAddress(std::string dnsServer, std::string hostname, bool preferredIPv6);

// The device's local addresses from which a public-address probe succeeds: IPv4 before IPv6, each group
// in descending order of its text. Refreshes the public-address cache for every address.
awaitable<std::vector<Address>> GetLocalIpsHasInternetConn(const NetworkDevice& device);

}  // namespace korvane::net
