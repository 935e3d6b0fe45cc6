#include "net/netutils.hpp"

#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/dns.hpp"
#include "net/ip_controller.hpp"
#include "net/network_hw_driver.hpp"
#include "net/platform.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kConnectTimeout = 60s;
constexpr int kKeepAliveSeconds = 15;

std::optional<uint16_t> parsePort(const std::string& text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "connect: connection refused": the failing call and the platform's cause.
Error syscallError(std::string_view op, const std::error_code& ec) { return Error(std::string(op) + ": " + causeText(ec), ec); }

// Socket calls fail with errno values; keep them comparable with std::errc.
Error syscallError(std::string_view op, const boost::system::error_code& ec) {
  return syscallError(op, std::error_code(ec.value(), std::generic_category()));
}

// "dial tcp 192.168.8.100:0->203.0.113.250:443: connect: connection refused"
Error dialError(std::string_view network, const LocalEndpoint& local, const std::string& target, const Error& cause) {
  return Error("dial " + std::string(network) + " " + local.String() + "->" + target + ": " + cause.text(), cause.code());
}

void logPolicyRoutingHintOnce(const Address& localIP, const std::string& iface) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto [gateway, found] = GetNetworkHWDriver().GetGatewayByLocalIP(localIP);
    log::Println("binding outbound connections to their modem's interface is not permitted here;",
                 "binding the source address only.",
                 sourceOnlyBindingAdvice(localIP, found ? gateway.String() : "<gateway>", iface));
  });
}

// Binds the socket to the local address and, when the enumeration knows which interface carries it,
// to that interface: on Linux the source address alone does not choose the outgoing interface, the
// routing table does. Without the privilege for the interface binding, the address binding still
// holds, and policy routing has to do the rest.
template <class Socket>
Status bindLocal(Socket& sock, LocalEndpoint local) {
  boost::system::error_code ec;
  using Endpoint = typename Socket::endpoint_type;
  sock.open(Endpoint(local.address, 0).protocol(), ec);
  if (ec) return syscallError("socket", ec);
  const Address localIP = Address::fromAsio(local.address);
  if (auto iface = GetNetworkHWDriver().GetInterfaceByLocalIP(localIP)) {
    if (local.address.is_v6() && local.address.to_v6().is_link_local()) {
      auto v6 = local.address.to_v6();
      v6.scope_id(interfaceIndex(*iface));
      local.address = v6;
    }
    if (auto err = bindToDevice(sock.native_handle(), *iface)) {
      if (err != std::errc::operation_not_permitted) return syscallError("setsockopt", err);
      logPolicyRoutingHintOnce(localIP, *iface);
    }
  }
  sock.bind(Endpoint(local.address, 0), ec);
  if (ec) return syscallError("bind", ec);
  return Status::Ok();
}

struct Target {
  asio::ip::address address;
  uint16_t port = 0;
  std::string text;
};

// The destination as a literal address: a literal host is taken as it is; a name is resolved through
// the DNS server at the local address's gateway (the fallback server for addresses no enumeration has
// seen), keeping only answers of the local address's family.
awaitable<Result<Target>> resolveTarget(Address localIP, std::string network, std::string address) {
  auto split = splitHostPort(address).value_or(HostPort{});
  bool literal = !Address::parse(split.host).empty();
  std::string host = split.host;
  if (!literal) {
    auto [gateway, found] = GetNetworkHWDriver().GetGatewayByLocalIP(localIP);
    std::string dnsServer = found ? gateway.String() : GetSettings().fallbackDNSServer;
    bool preferredIPv6 = !localIP.isIPv4();
    auto resolved = co_await resolveDNSAddress(dnsServer, host, preferredIPv6);
    if (!resolved) co_return resolved.error();
    host = *resolved;
  }
  auto port = parsePort(split.port);
  if (!port) co_return Error("dial " + network + ": address " + address + ": invalid port");
  // GCC 12 destroys a conditional expression's temporary twice inside co_return; decide first.
  std::string text = address;
  if (!literal) text = joinHostPort(host, split.port);
  co_return Target{Address::parse(host).toAsio(), *port, std::move(text)};
}

bool sameFamily(const asio::ip::address& a, const asio::ip::address& b) { return a.is_v4() == b.is_v4(); }

Error noSuitableAddress(std::string_view network, const LocalEndpoint& local) {
  return Error("dial " + std::string(network) + ": address " + local.String() + ": no suitable address found");
}

// A socket opened and bound for one dial, with the destination it is to connect to.
template <class Socket>
struct BoundSocket {
  Socket socket;
  LocalEndpoint local;
  Target target;
};

// Everything a dial does before it connects: the local endpoint for `network` (which must be of
// `transport`), the destination resolved in the local address's family, and a socket bound to the local
// address and its interface.
template <class Socket>
awaitable<Result<BoundSocket<Socket>>> bindForDial(Address localIP, std::string network, std::string address,
                                                   LocalEndpoint::Transport transport) {
  auto local = resolveLocalAddress(network, localIP);
  if (!local) co_return local.error();
  if (local->transport != transport) co_return Error("dial " + network + ": unknown network " + network);
  auto target = co_await resolveTarget(localIP, network, address);
  if (!target) co_return target.error();
  if (!sameFamily(local->address, target->address)) co_return noSuitableAddress(network, *local);

  Socket sock(co_await asio::this_coro::executor);
  Status bound = bindLocal(sock, *local);
  if (!bound) co_return dialError(network, *local, target->text, bound.error());
  co_return BoundSocket<Socket>{std::move(sock), std::move(*local), std::move(*target)};
}

awaitable<Result<TcpSocket>> dialTCPFrom(Address localIP, std::string network, std::string address) {
  auto bound = co_await bindForDial<TcpSocket>(localIP, network, address, LocalEndpoint::Transport::TCP);
  if (!bound) co_return bound.error();
  auto& [sock, local, target] = *bound;
  auto outcome = co_await (sock.async_connect(tcp::endpoint(target.address, target.port)) || sleepFor(kConnectTimeout));
  if (outcome.index() == 1) co_return dialError(network, local, target.text, Error("i/o timeout", timedOut()));
  if (auto [ec] = std::get<0>(outcome); ec) co_return dialError(network, local, target.text, syscallError("connect", ec));

  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  setKeepAlive(sock.native_handle(), kKeepAliveSeconds);
  co_return std::move(sock);
}

awaitable<Result<UdpSocket>> dialUDPFrom(Address localIP, std::string network, std::string address) {
  auto bound = co_await bindForDial<UdpSocket>(localIP, network, address, LocalEndpoint::Transport::UDP);
  if (!bound) co_return bound.error();
  auto& [sock, local, target] = *bound;
  // Connecting a UDP socket only fixes its peer; nothing is sent.
  boost::system::error_code ec;
  sock.connect(udp::endpoint(target.address, target.port), ec);
  if (ec) co_return dialError(network, local, target.text, syscallError("connect", ec));
  co_return std::move(sock);
}

}  // namespace

std::string LocalEndpoint::String() const { return joinHostPort(address.to_string(), "0"); }

Result<LocalEndpoint> resolveLocalAddress(std::string_view network, const Address& localIP) {
  LocalEndpoint ep;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    ep.transport = LocalEndpoint::Transport::TCP;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    ep.transport = LocalEndpoint::Transport::UDP;
  } else {
    return Error("unknown network " + std::string(network));
  }
  if (localIP.empty()) return Error("missing address");
  ep.address = localIP.toAsio();
  bool wantsV4 = network.ends_with('4');
  bool wantsV6 = network.ends_with('6');
  if ((wantsV4 && !ep.address.is_v4()) || (wantsV6 && !ep.address.is_v6())) {
    return Error("address " + localIP.String() + ": no suitable address found");
  }
  return ep;
}

awaitable<Result<TcpSocket>> SourceBoundDialer::dialTCP(std::string network, std::string address) const {
  return dialTCPFrom(localIP_, std::move(network), std::move(address));
}

awaitable<Result<UdpSocket>> SourceBoundDialer::dialUDP(std::string network, std::string address) const {
  return dialUDPFrom(localIP_, std::move(network), std::move(address));
}

SourceBoundDialer DialContext(const Address& localIP) { return SourceBoundDialer(localIP); }

http::Client GetHTTPClientWithCustomDialer(const Address& localIP, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.dial = [localIP](std::string network, std::string address) {
    return dialTCPFrom(localIP, std::move(network), std::move(address));
  };
  // The dial procedure has its own 60-second connect limit; the client adds none of its own.
  options.connectTimeout = std::chrono::milliseconds{0};
  options.tlsHandshakeTimeout = timeout;
  options.timeout = timeout;
  options.proxyFromEnvironment = false;
  return http::Client(std::move(options));
}

awaitable<Result<std::string>> resolveDNSAddress(std::string dnsServer, std::string hostname, bool preferredIPv6) {
  auto answers = co_await lookupHost(dnsServer + ":53", hostname);
  if (!answers) co_return answers.error();
  for (const auto& text : *answers) {
    if (Address::parse(text).isIPv4() != preferredIPv6) co_return text;
  }
  co_return Error("hostname " + hostname + " not support ipv6");
}

void sortLocalIPs(std::vector<Address>& ips) {
  auto key = [](const Address& a) { return (a.isIPv4() ? "bbbbbbbbbb_" : "aaaaaaaaaa_") + a.String(); };
  std::stable_sort(ips.begin(), ips.end(), [&](const Address& a, const Address& b) { return key(a) > key(b); });
}

awaitable<std::vector<Address>> GetLocalIpsHasInternetConn(const NetworkDevice& device) {
  struct Reachable {
    std::mutex mu;
    std::vector<Address> ips;
  };
  auto reachable = std::make_shared<Reachable>();
  auto probe = [](Address ip, std::shared_ptr<Reachable> out) -> awaitable<void> {
    Address pub = co_await GetIPController().RenewPublic(ip);
    if (pub.empty()) co_return;
    std::lock_guard lock(out->mu);
    out->ips.push_back(ip);
  };

  auto ex = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(ex, probe(Address{}, reachable), asio::deferred));
  std::vector<Probe> probes;
  for (const auto& ip : device.LocalIPs) probes.push_back(asio::co_spawn(ex, probe(ip, reachable), asio::deferred));
  if (!probes.empty()) {
    co_await asio::experimental::make_parallel_group(std::move(probes))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  std::vector<Address> ips = std::move(reachable->ips);
  sortLocalIPs(ips);
  co_return ips;
}

}  // namespace korvane::net
