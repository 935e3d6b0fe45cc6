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
#include <string_view>
#include <vector>

namespace korvane::net {

// The local end of an outbound socket: the local address with port 0, for TCP or for UDP.
struct LocalEndpoint {
  enum class Transport { TCP, UDP };
  Transport transport = Transport::TCP;
  asio::ip::address address;

  // "192.168.8.100:0", "[fe80::1]:0".
  std::string String() const;
};

// The local endpoint for `network` ("tcp", "tcp4", "tcp6" give TCP; "udp", "udp4", "udp6" UDP).
// Fails when the address is empty, does not fit the network's family, or the network is unknown.
Result<LocalEndpoint> resolveLocalAddress(std::string_view network, const Address& localIP);

// The dial procedure bound to one local address: every socket it opens leaves from that address, through
// the interface that carries it, and names are resolved by that address's gateway.
class SourceBoundDialer {
 public:
  explicit SourceBoundDialer(Address localIP) : localIP_(std::move(localIP)) {}

  // network: "tcp", "tcp4" or "tcp6"; address: "host:port" (IPv6 literal in brackets). A host name is
  // resolved through the local address's gateway; the connect has a 60-second limit.
  awaitable<Result<TcpSocket>> dialTCP(std::string network, std::string address) const;
  // A UDP socket bound to the local address and connected to the destination.
  awaitable<Result<UdpSocket>> dialUDP(std::string network, std::string address) const;

  const Address& localIP() const { return localIP_; }

 private:
  Address localIP_;
};

// The dial procedure for `localIP`; it keeps nothing but the address.
SourceBoundDialer DialContext(const Address& localIP);

// An HTTP client whose connections are opened by DialContext(localIP); no proxy; `timeout` limits each
// request as a whole and the TLS handshake (0: no limit).
http::Client GetHTTPClientWithCustomDialer(const Address& localIP, std::chrono::milliseconds timeout);

// Resolves `hostname` (A and AAAA) through `dnsServer` port 53 and returns the first answer of the
// wanted family, or "hostname %s not support ipv6".
awaitable<Result<std::string>> resolveDNSAddress(std::string dnsServer, std::string hostname, bool preferredIPv6);

// IPv4 addresses before IPv6 ones, each family in descending byte-wise order of its canonical text;
// the order of equal addresses is kept.
void sortLocalIPs(std::vector<Address>& ips);

// The device's local addresses from which a public-address probe succeeds: IPv4 before IPv6, each group
// in descending order of its text. Refreshes the public-address cache for every address.
awaitable<std::vector<Address>> GetLocalIpsHasInternetConn(const NetworkDevice& device);

}  // namespace korvane::net
