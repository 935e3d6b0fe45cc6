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

// The dial procedure bound to one local address of one adapter: every socket it opens leaves from that
// address, through the adapter's interface, and names are resolved by the adapter's gateway through that
// interface too. The adapter matters where two of them carry the same address (every HiLink stick hands
// the PC 192.168.8.100 behind 192.168.8.1); deviceID 0 stands for whichever adapter the latest
// enumeration saw with the address.
class SourceBoundDialer {
 public:
  SourceBoundDialer(Address localIP, int32_t deviceID) : localIP_(std::move(localIP)), deviceID_(deviceID) {}

  // network: "tcp", "tcp4" or "tcp6"; address: "host:port" (IPv6 literal in brackets). A host name is
  // resolved through the local address's gateway; the connect has a 60-second limit. While the
  // adapter's modem rotates its public address, both dials first wait for it (rotation_gate.hpp).
  awaitable<Result<TcpSocket>> dialTCP(std::string network, std::string address) const;
  // A UDP socket bound to the local address and connected to the destination.
  awaitable<Result<UdpSocket>> dialUDP(std::string network, std::string address) const;

  const Address& localIP() const { return localIP_; }

 private:
  Address localIP_;
  int32_t deviceID_;
};

// The dial procedure for `localIP` on adapter `deviceID`; it keeps nothing but the two.
SourceBoundDialer DialContext(const Address& localIP, int32_t deviceID = 0);

// The options of a client whose connections `dial` opens, with its own connect limit, so the client adds
// none; no proxy; `timeout` limits each request as a whole and the TLS handshake (0: no limit).
http::ClientOptions sourceBoundClientOptions(http::DialFunc dial, std::chrono::milliseconds timeout);

// An HTTP client whose connections are opened by DialContext(localIP, deviceID), with the options above.
http::Client GetHTTPClientWithCustomDialer(const Address& localIP, std::chrono::milliseconds timeout,
                                           int32_t deviceID = 0);

// A dial function for the modem behind one adapter, whose web interface sits on the adapter's gateway
// address: its sockets are tied to `interfaceName`, so a gateway address several modems share reaches
// this adapter's modem. `address` is a literal address and port. Where this machine refuses the
// binding, the connection goes where the routing table sends it (WarnOfAdaptersThatCannotBeToldApart
// says when that matters).
http::DialFunc DialThroughInterface(std::string interfaceName);

// Resolves `hostname` (A and AAAA) through `dnsServer` port 53 and returns the first answer of the
// wanted family, or "hostname %s not support ipv6". With `interfaceName`, the queries leave through
// that interface.
awaitable<Result<std::string>> resolveDNSAddress(std::string dnsServer, std::string hostname, bool preferredIPv6,
                                                 std::string interfaceName = {});

// Adapters whose modems share one gateway address, in enumeration order.
struct SharedGateway {
  std::string gateway;
  std::vector<std::string> adapters;
};
std::vector<SharedGateway> adaptersSharingAGateway(const std::vector<NetworkDevice>& devices);

// The log line for adapters that share a gateway on a machine that refuses to bind sockets to an
// interface: their traffic, DNS queries and modem requests go wherever the routing table sends them.
std::string cannotTellApartLine(const SharedGateway& group);

// Says so once per group of adapters sharing a gateway (cannotTellApartLine), when this machine
// refuses to bind sockets to an interface; the adapters are served all the same.
void WarnOfAdaptersThatCannotBeToldApart(const std::vector<NetworkDevice>& devices);

// IPv4 addresses before IPv6 ones, each family in descending byte-wise order of its canonical text;
// the order of equal addresses is kept.
void sortLocalIPs(std::vector<Address>& ips);

// The device's local addresses from which a public-address probe succeeds: IPv4 before IPv6, each group
// in descending order of its text. Refreshes the public-address cache for every address.
awaitable<std::vector<Address>> GetLocalIpsHasInternetConn(const NetworkDevice& device);

}  // namespace korvane::net
