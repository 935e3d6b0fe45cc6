#include "net/netutils.hpp"

#include "core/config.hpp"
#include "core/deadline.hpp"
#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/tcp_keep_alive.hpp"
#include "net/dns.hpp"
#include "net/ip_controller.hpp"
#include "net/network_hw_driver.hpp"
#include "net/platform.hpp"
#include "net/rotation_gate.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <type_traits>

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

void logPolicyRoutingHintOnce(const Address& localIP, const LocalIPRecord& record) {
  static std::once_flag once;
  std::call_once(once, [&] {
    log::Println("binding outbound connections to their modem's interface is not permitted here;",
                 "binding the source address only.",
                 sourceOnlyBindingAdvice(localIP, record.Gateway.String(), record.Interface));
  });
}

// Ties the socket to the interface. Refused for want of the privilege, the socket stays untied: it is
// still usable, and the routing table decides where it goes.
Status bindToInterface(NativeSocket fd, const std::string& interfaceName, bool& refused) {
  refused = false;
  if (interfaceName.empty()) return Status::Ok();
  auto err = bindToDevice(fd, interfaceName);
  if (!err) return Status::Ok();
  if (err != std::errc::operation_not_permitted) return syscallError("setsockopt", err);
  refused = true;
  return Status::Ok();
}

// Binds the socket to the local address and, when the enumeration knows which interface carries it,
// to that interface: on Linux the source address alone does not choose the outgoing interface, the
// routing table does. Without the privilege for the interface binding, the address binding still
// holds, and policy routing has to do the rest.
template <class Socket>
Status bindLocal(Socket& sock, LocalEndpoint local, const std::optional<LocalIPRecord>& record) {
  boost::system::error_code ec;
  using Endpoint = typename Socket::endpoint_type;
  sock.open(Endpoint(local.address, 0).protocol(), ec);
  if (ec) return syscallError("socket", ec);
  if (record) {
    if (local.address.is_v6() && local.address.to_v6().is_link_local()) {
      auto v6 = local.address.to_v6();
      v6.scope_id(interfaceIndex(record->Interface));
      local.address = v6;
    }
    bool refused = false;
    Status tied = bindToInterface(sock.native_handle(), record->Interface, refused);
    if (!tied) return tied;
    if (refused) logPolicyRoutingHintOnce(Address::fromAsio(local.address), *record);
  }
  if constexpr (std::is_same_v<typename Socket::protocol_type, tcp>) deferSourcePortChoice(sock.native_handle());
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
// the DNS server at the adapter's gateway, asked through the adapter's interface (the fallback server,
// along the machine's own routes, for addresses no enumeration has seen), keeping only answers of the
// local address's family.
awaitable<Result<Target>> resolveTarget(Address localIP, std::optional<LocalIPRecord> record, std::string network,
                                        std::string address) {
  auto split = splitHostPort(address).value_or(HostPort{});
  bool literal = !Address::parse(split.host).empty();
  std::string host = split.host;
  if (!literal) {
    std::string dnsServer = GetSettings().fallbackDNSServer;
    std::string interfaceName;
    if (record) {
      dnsServer = record->Gateway.String();
      interfaceName = record->Interface;
    }
    bool preferredIPv6 = !localIP.isIPv4();
    auto resolved = co_await resolveDNSAddress(dnsServer, host, preferredIPv6, interfaceName);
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
awaitable<Result<BoundSocket<Socket>>> bindForDial(Address localIP, int32_t deviceID, std::string network,
                                                   std::string address, LocalEndpoint::Transport transport) {
  auto local = resolveLocalAddress(network, localIP);
  if (!local) co_return local.error();
  if (local->transport != transport) co_return Error("dial " + network + ": unknown network " + network);
  const std::optional<LocalIPRecord> record = GetNetworkHWDriver().GetLocalIPRecord(localIP, deviceID);
  auto target = co_await resolveTarget(localIP, record, network, address);
  if (!target) co_return target.error();
  if (!sameFamily(local->address, target->address)) co_return noSuitableAddress(network, *local);

  Socket sock(co_await asio::this_coro::executor);
  Status bound = bindLocal(sock, *local, record);
  if (!bound) co_return dialError(network, *local, target->text, bound.error());
  co_return BoundSocket<Socket>{std::move(sock), std::move(*local), std::move(*target)};
}

awaitable<Result<TcpSocket>> dialTCPFrom(Address localIP, int32_t deviceID, std::string network, std::string address) {
  auto bound = co_await bindForDial<TcpSocket>(localIP, deviceID, network, address, LocalEndpoint::Transport::TCP);
  if (!bound) co_return bound.error();
  auto& [sock, local, target] = *bound;
  const tcp::endpoint to(target.address, target.port);
  // A lambda may not capture a structured binding (clang 14 refuses it): the socket comes by an init-capture.
  auto outcome = co_await operationWithin(
      kConnectTimeout, [&socket = sock, &to](auto token) { return socket.async_connect(to, token); });
  if (!outcome) co_return dialError(network, local, target.text, Error("i/o timeout", timedOut()));
  if (auto [ec] = *outcome; ec) co_return dialError(network, local, target.text, syscallError("connect", ec));

  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  setKeepAlive(sock.native_handle(), {kKeepAliveSeconds, kKeepAliveSeconds});
  co_return std::move(sock);
}

awaitable<Result<UdpSocket>> dialUDPFrom(Address localIP, int32_t deviceID, std::string network, std::string address) {
  auto bound = co_await bindForDial<UdpSocket>(localIP, deviceID, network, address, LocalEndpoint::Transport::UDP);
  if (!bound) co_return bound.error();
  auto& [sock, local, target] = *bound;
  // Connecting a UDP socket only fixes its peer; nothing is sent.
  boost::system::error_code ec;
  sock.connect(udp::endpoint(target.address, target.port), ec);
  if (ec) co_return dialError(network, local, target.text, syscallError("connect", ec));
  co_return std::move(sock);
}

awaitable<Result<TcpSocket>> dialThroughInterface(std::string interfaceName, std::string network, std::string address) {
  auto split = splitHostPort(address).value_or(HostPort{});
  const Address ip = Address::parse(split.host);
  auto port = parsePort(split.port);
  if (ip.empty() || !port) co_return Error("dial " + network + " " + address + ": not an address and port");
  const tcp::endpoint target(ip.toAsio(), *port);
  auto failed = [&](const Error& cause) {
    return Error("dial " + network + " " + address + " via " + interfaceName + ": " + cause.text(), cause.code());
  };

  TcpSocket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(target.protocol(), ec);
  if (ec) co_return failed(syscallError("socket", ec));
  bool refused = false;
  Status tied = bindToInterface(sock.native_handle(), interfaceName, refused);
  if (!tied) co_return failed(tied.error());
  // The caller's limits bound the connect: the HTTP client's overall limit, for a modem request.
  auto [connectError] = co_await sock.async_connect(target);
  if (connectError) co_return failed(syscallError("connect", connectError));
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::move(sock);
}

bool interfaceBindingPermitted(const std::string& interfaceName) {
  asio::io_context io;
  udp::socket probe(io);
  boost::system::error_code ec;
  probe.open(udp::v4(), ec);
  if (ec) return true;  // nothing learnt: better no warning than a wrong one
  return bindToDevice(probe.native_handle(), interfaceName) != std::errc::operation_not_permitted;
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

namespace {

// A connection made for a client through a modem that is rotating waits for the modem to be back
// (rotation_gate.hpp). The rotation's own probes dial through dialTCPFrom directly and never wait here.
awaitable<void> waitForRotation(int32_t deviceID) {
  if (deviceID == 0) co_return;
  co_await GetRotationGates().waitOpen(deviceID, GetLiveConfig().load()->rotation.dialWait);
}

awaitable<Result<TcpSocket>> gatedDialTCP(Address localIP, int32_t deviceID, std::string network, std::string address) {
  co_await waitForRotation(deviceID);
  co_return co_await dialTCPFrom(std::move(localIP), deviceID, std::move(network), std::move(address));
}

awaitable<Result<UdpSocket>> gatedDialUDP(Address localIP, int32_t deviceID, std::string network, std::string address) {
  co_await waitForRotation(deviceID);
  co_return co_await dialUDPFrom(std::move(localIP), deviceID, std::move(network), std::move(address));
}

}  // namespace

awaitable<Result<TcpSocket>> SourceBoundDialer::dialTCP(std::string network, std::string address) const {
  return gatedDialTCP(localIP_, deviceID_, std::move(network), std::move(address));
}

awaitable<Result<UdpSocket>> SourceBoundDialer::dialUDP(std::string network, std::string address) const {
  return gatedDialUDP(localIP_, deviceID_, std::move(network), std::move(address));
}

SourceBoundDialer DialContext(const Address& localIP, int32_t deviceID) { return SourceBoundDialer(localIP, deviceID); }

http::ClientOptions sourceBoundClientOptions(http::DialFunc dial, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.dial = std::move(dial);
  // The dial procedure has its own 60-second connect limit; the client adds none of its own.
  options.connectTimeout = std::chrono::milliseconds{0};
  options.tlsHandshakeTimeout = timeout;
  options.timeout = timeout;
  options.proxyFromEnvironment = false;
  return options;
}

http::Client GetHTTPClientWithCustomDialer(const Address& localIP, std::chrono::milliseconds timeout,
                                           int32_t deviceID) {
  return http::Client(sourceBoundClientOptions(
      [localIP, deviceID](std::string network, std::string address) {
        return dialTCPFrom(localIP, deviceID, std::move(network), std::move(address));
      },
      timeout));
}

http::DialFunc DialThroughInterface(std::string interfaceName) {
  return [interfaceName](std::string network, std::string address) {
    return dialThroughInterface(interfaceName, std::move(network), std::move(address));
  };
}

awaitable<Result<std::string>> resolveDNSAddress(std::string dnsServer, std::string hostname, bool preferredIPv6,
                                                 std::string interfaceName) {
  auto answers = co_await lookupHost(dnsServer + ":53", hostname, std::move(interfaceName));
  if (!answers) co_return answers.error();
  for (const auto& text : *answers) {
    if (Address::parse(text).isIPv4() != preferredIPv6) co_return text;
  }
  co_return Error("hostname " + hostname + " not support ipv6");
}

std::vector<SharedGateway> adaptersSharingAGateway(const std::vector<NetworkDevice>& devices) {
  std::vector<SharedGateway> groups;
  for (const auto& device : devices) {
    if (device.Gateway.empty()) continue;
    const std::string gateway = device.Gateway.String();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const SharedGateway& g) { return g.gateway == gateway; });
    if (group == groups.end()) group = groups.insert(groups.end(), SharedGateway{gateway, {}});
    group->adapters.push_back(device.Name);
  }
  std::erase_if(groups, [](const SharedGateway& g) { return g.adapters.size() < 2; });
  return groups;
}

std::string cannotTellApartLine(const SharedGateway& group) {
  std::string names;
  for (const auto& name : group.adapters) names += (names.empty() ? "" : ", ") + name;
  return "adapters " + names + " share the gateway " + group.gateway +
         " and binding sockets to an interface is not permitted here: their modems cannot be told apart" +
         " (their ports, name lookups and resets may reach any of them; run as root or grant CAP_NET_RAW)";
}

void WarnOfAdaptersThatCannotBeToldApart(const std::vector<NetworkDevice>& devices) {
  auto groups = adaptersSharingAGateway(devices);
  if (groups.empty()) return;
  // The privilege does not change while the program runs: it is asked once.
  static const bool permitted = interfaceBindingPermitted(groups.front().adapters.front());
  if (permitted) return;
  static std::mutex mu;
  static std::set<std::string> said;
  for (const auto& group : groups) {
    std::string line = cannotTellApartLine(group);
    {
      std::lock_guard lock(mu);
      if (!said.insert(line).second) continue;
    }
    log::Println(line);
  }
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
  auto probe = [](Address ip, int32_t deviceID, std::shared_ptr<Reachable> out) -> awaitable<void> {
    Address pub = co_await GetIPController().RenewPublic(ip, deviceID);
    if (pub.empty()) co_return;
    std::lock_guard lock(out->mu);
    out->ips.push_back(ip);
  };

  auto ex = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(ex, probe(Address{}, 0, reachable), asio::deferred));
  std::vector<Probe> probes;
  for (const auto& ip : device.LocalIPs)
    probes.push_back(asio::co_spawn(ex, probe(ip, device.ID, reachable), asio::deferred));
  if (!probes.empty()) {
    co_await asio::experimental::make_parallel_group(std::move(probes))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  std::vector<Address> ips = std::move(reachable->ips);
  sortLocalIPs(ips);
  co_return ips;
}

}  // namespace korvane::net
