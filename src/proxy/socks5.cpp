#include "proxy/socks5.hpp"

#include "core/deadline.hpp"
#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "net/netutils.hpp"
#include "proxy/activity.hpp"
#include "proxy/login_failures.hpp"
#include "proxy/relay.hpp"
#include "proxy/socks5_auth.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::proxy {
namespace socks5 {

namespace {

void putPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

template <class Bytes>
void putBytes(std::string& out, const Bytes& bytes) {
  out.append(bytes.begin(), bytes.end());
}

// An address of the family `V` (address_v4 or address_v6) from its bytes on the wire.
template <class V>
asio::ip::address addressFrom(std::span<const uint8_t> wire) {
  typename V::bytes_type b;
  std::copy_n(wire.begin(), b.size(), b.begin());
  return V(b);
}

}  // namespace

std::string Addr::target() const {
  if (const auto* ip = std::get_if<asio::ip::address>(&host)) return joinHostPort(ip->to_string(), std::to_string(port));
  // A name is taken as it came, even one with a colon in it: it will not resolve.
  return std::get<std::string>(host) + ":" + std::to_string(port);
}

std::string Addr::encode() const {
  std::string out;
  if (const auto* ip = std::get_if<asio::ip::address>(&host)) {
    out.push_back(static_cast<char>(ip->is_v4() ? kIPv4 : kIPv6));
    if (ip->is_v4()) {
      putBytes(out, ip->to_v4().to_bytes());
    } else {
      putBytes(out, ip->to_v6().to_bytes());
    }
  } else {
    const auto& name = std::get<std::string>(host);
    out.push_back(static_cast<char>(kDomainName));
    out.push_back(static_cast<char>(name.size()));
    out += name;
  }
  putPort(out, port);
  return out;
}

std::optional<std::pair<Addr, size_t>> parseAddr(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  Addr addr;
  size_t used = 1;
  switch (bytes[0]) {
    case kIPv4:
    case kIPv6: {
      const size_t length = bytes[0] == kIPv4 ? 4 : 16;
      if (bytes.size() < used + length) return std::nullopt;
      const auto wire = bytes.subspan(used, length);
      if (length == 4) {
        addr.host = addressFrom<asio::ip::address_v4>(wire);
      } else {
        addr.host = addressFrom<asio::ip::address_v6>(wire);
      }
      used += length;
      break;
    }
    case kDomainName: {
      if (bytes.size() < used + 1) return std::nullopt;
      size_t len = bytes[used++];
      if (bytes.size() < used + len) return std::nullopt;
      addr.host = std::string(reinterpret_cast<const char*>(bytes.data() + used), len);
      used += len;
      break;
    }
    default:
      return std::nullopt;
  }
  if (bytes.size() < used + 2) return std::nullopt;
  addr.port = static_cast<uint16_t>(bytes[used] << 8 | bytes[used + 1]);
  return std::pair{std::move(addr), used + 2};
}

std::string encodeReply(uint8_t rep, const Addr& bound) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(rep), 0};
  return out + bound.encode();
}

std::string encodeFailure(uint8_t rep) {
  return encodeReply(rep, Addr{.host = asio::ip::address(asio::ip::address_v4::any()), .port = 0});
}

std::optional<Datagram> parseDatagram(std::span<const uint8_t> bytes) {
  constexpr size_t kRsvFrag = 3;
  if (bytes.size() < kRsvFrag) return std::nullopt;
  auto parsed = parseAddr(bytes.subspan(kRsvFrag));
  if (!parsed) return std::nullopt;
  return Datagram{.destination = std::move(parsed->first), .data = bytes.subspan(kRsvFrag + parsed->second)};
}

std::string encodeDatagramHeader(const Addr& source) { return std::string(3, '\0') + source.encode(); }

uint8_t replyForDialError(const Error& err) {
  const std::string& text = err.text();
  // A name the modem's DNS could not resolve is an unreachable host, even when the DNS server itself
  // refused the query ("lookup x on 192.168.8.1:53: connection refused").
  if (text.find("lookup ") != std::string::npos) return kHostUnreachable;
  if (text.find("refused") != std::string::npos) return kConnectionRefused;
  if (text.find("network is unreachable") != std::string::npos) return kNetworkUnreachable;
  return kHostUnreachable;
}

}  // namespace socks5

namespace {

using namespace socks5;

// The client of one SOCKS5 connection. What is read from it and written to it counts in the port's
// traffic.
// While `due` is set (the greeting with its login, the request), a read or write that is not done by
// then fails.
struct Peer {
  clientBufferedConnection& in;
  metrics::PortCounters& counters;
  std::optional<std::chrono::steady_clock::time_point> due;

  TcpSocket& socket() { return in.socket(); }

  awaitable<bool> read(std::span<uint8_t> out) {
    bool read = co_await in.readExact(out, due);
    if (read) counters.addFromClient(out.size());
    co_return read;
  }

  awaitable<bool> send(const std::string& bytes) {
    auto wrote = co_await operationBy(due, [&](auto token) {
      return asio::async_write(socket(), asio::buffer(bytes), asio::transfer_all(), std::move(token));
    });
    if (!wrote) co_return false;
    auto [ec, n] = *wrote;
    counters.addToClient(n);
    co_return !ec;
  }
};

// The RFC 1929 request, read as far as its lengths say.
awaitable<std::optional<UserPassRequest>> readUserPass(Peer& client) {
  std::vector<uint8_t> bytes;
  // Each round reads up to the next length byte, or to the end: at most three rounds.
  for (;;) {
    UserPassParse parsed = parseUserPassRequest(bytes);
    if (parsed.status == UserPassParse::Complete) co_return std::move(parsed.request);
    if (parsed.status == UserPassParse::BadVersion) co_return std::nullopt;
    const size_t had = bytes.size();
    bytes.resize(parsed.size);
    bool read = co_await client.read(std::span(bytes).subspan(had));
    if (!read) co_return std::nullopt;
  }
}

// The username/password sub-negotiation; a wrong login is answered with failure, counted and logged
// (without the name or the password) before the connection closes.
awaitable<bool> logIn(Peer& client, const UserList& users, const PortContext& port) {
  auto request = co_await readUserPass(client);
  if (!request) co_return false;
  const bool passed = users.matches(request->name, request->password);
  if (!passed) {
    port.counters->countAuthFailure();
    boost::system::error_code ec;
    auto remote = client.socket().remote_endpoint(ec);
    if (!ec) FailedLogins().note(port.number, Address::fromAsio(remote.address()), "socks5");
  }
  bool sent = co_await client.send(encodeUserPassReply(passed));
  co_return sent && passed;
}

// The RFC 1928 method selection, with the login when the port has users; true when the client may go on.
// A port without users offers no authentication only, as it always has; a port with users offers
// username/password only.
awaitable<bool> negotiateMethod(Peer& client, const PortContext& port) {
  std::array<uint8_t, 2> head{};
  bool read = co_await client.read(head);
  if (!read || head[0] != kVersion) co_return false;
  std::vector<uint8_t> methods(head[1]);
  read = co_await client.read(methods);
  if (!read) co_return false;
  const std::shared_ptr<const PortAccess> access = port.currentAccess();
  const uint8_t method = chooseMethod(methods, !access->users.empty());
  const std::string answer{static_cast<char>(kVersion), static_cast<char>(method)};
  bool sent = co_await client.send(answer);
  if (!sent || method == kNoAcceptableMethods) co_return false;
  if (method == kNoAuthentication) co_return true;
  co_return co_await logIn(client, access->users, port);
}

struct Request {
  uint8_t command = 0;
  Addr destination;
};

// Reads VER CMD RSV and the destination. Nothing when the connection is to be closed without a word;
// an unknown address type is answered here.
awaitable<std::optional<Request>> readRequest(Peer& client) {
  std::array<uint8_t, 4> head{};  // VER CMD RSV ATYP
  bool read = co_await client.read(head);
  if (!read || head[0] != kVersion) co_return std::nullopt;
  std::vector<uint8_t> wire{head[3]};
  size_t addressLength = 0;
  switch (head[3]) {
    case kIPv4:
      addressLength = 4;
      break;
    case kIPv6:
      addressLength = 16;
      break;
    case kDomainName: {
      uint8_t len = 0;
      read = co_await client.read({&len, 1});
      if (!read) co_return std::nullopt;
      wire.push_back(len);
      addressLength = len;
      break;
    }
    default:
      co_await client.send(encodeFailure(kAddressTypeNotSupported));
      co_return std::nullopt;
  }
  size_t start = wire.size();
  wire.resize(start + addressLength + 2);
  read = co_await client.read(std::span(wire).subspan(start));
  if (!read) co_return std::nullopt;
  auto parsed = parseAddr(wire);
  if (!parsed) co_return std::nullopt;
  co_return Request{.command = head[1], .destination = std::move(parsed->first)};
}

template <class Endpoint>
Addr addrOf(const Endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return Addr{.host = ip, .port = ep.port()};
}

awaitable<void> connect(Peer& client, const Addr& destination, const PortContext& port) {
  auto upstream = co_await net::DialContext(port.currentLocalIP(), port.deviceID).dialTCP("tcp", destination.target());
  if (!upstream) {
    port.counters->countDialFailure();
    co_await client.send(encodeFailure(replyForDialError(upstream.error())));
    co_return;
  }
  boost::system::error_code ec;
  auto bound = upstream->local_endpoint(ec);
  if (ec) co_return;
  metrics::OpenConnection counted(*port.counters, metrics::Protocol::Socks5TCP);
  bool replied = co_await client.send(encodeReply(kSucceeded, addrOf(bound)));
  if (!replied) co_return;
  // A client may send its first data right behind the request, before our reply.
  co_await relay(client.socket(), *upstream, client.in.buffered(), port.limits.halfClosedTunnelIdle, *port.counters);
}

// One UDP association: the socket the client sends to, and one outbound socket per pair of client source
// and destination. Every task of an association runs on the strand of its control connection, so the
// table needs no lock.
//
// A pair is opened by a task of its own, so a slow name lookup for one destination holds up only that
// destination's datagrams; they wait for it, within kMaxWaitingBytes for the whole association. At most
// `limits.udpDestinations` pairs exist at once (the one idle longest makes room), and a pair that moves
// nothing either way for `limits.udpDestinationIdle` is dropped: each costs a descriptor and a buffer.
class Association : public std::enable_shared_from_this<Association> {
 public:
  // `controlClient`: the address of the client on the control connection, when the port restricts its
  // clients; datagrams must then come from it whatever the request names, or anyone who learnt the UDP
  // port could use the association without the login or the allowlist.
  Association(UdpSocket socket, const Addr& requested, std::optional<asio::ip::address> controlClient,
              net::SourceBoundDialer dialer, const PortLimits& limits, metrics::PortCounters& counters)
      : socket_(std::move(socket)),
        dialer_(std::move(dialer)),
        limits_(limits),
        counters_(counters),
        allowedAddress_(std::move(controlClient)),
        pairTasksEnded_(socket_.get_executor()) {
    // The client names its own sending address here. A host name is not resolved: the modem's DNS knows
    // nothing of the client's side, so only the port is held against it then.
    const auto* ip = std::get_if<asio::ip::address>(&requested.host);
    if (!allowedAddress_ && ip && !ip->is_unspecified()) allowedAddress_ = *ip;
    allowedPort_ = requested.port;
  }

  // Relays datagrams until the client-facing socket fails or the association is closed.
  awaitable<void> relayFromClient() {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      udp::endpoint source;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), source);
      if (ec) co_return;
      if (!fromClient(source)) continue;
      auto datagram = parseDatagram(std::span(buf).first(n));
      if (!datagram) continue;
      counters_.addFromClient(n);
      auto pair = pairFor(source, datagram->destination);
      pair->activity.moved();
      if (!pair->open) {
        wait(*pair, datagram->data);
        continue;
      }
      auto [sendEc, sent] = co_await pair->socket.async_send(asio::buffer(datagram->data.data(), datagram->data.size()));
      // One destination that refuses (an ICMP error on the connected socket) costs only its own pair;
      // the client's other destinations go on.
      if (sendEc) forget(pair);
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    for (auto& [key, pair] : pairs_) drop(*pair);
    pairs_.clear();
  }

  // Waits until every pair task has ended after close(): a lookup still in flight holds a resolver
  // channel, and the connection that owns the association ends only once its tasks have let go.
  awaitable<void> pairTasksEnded() {
    while (livePairTasks_ > 0) {
      pairTasksEnded_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await pairTasksEnded_.async_wait();
    }
  }

 private:
  static constexpr size_t kMaxDatagram = 65536;
  // Datagrams held for destinations still being looked up, over all of them; more are dropped.
  static constexpr size_t kMaxWaitingBytes = 1 << 20;

  struct Pair {
    explicit Pair(const asio::any_io_executor& executor) : socket(executor), activity(executor) {}

    UdpSocket socket;  // connected to the destination once `open`
    udp::endpoint client;
    std::string header;  // the header of every datagram relayed back: the destination as first written
    std::string key;
    Activity activity;
    bool open = false;
    bool dropped = false;
    std::vector<std::vector<uint8_t>> waiting;  // sent once the destination is open
  };

  bool fromClient(const udp::endpoint& source) const {
    Addr from = addrOf(source);
    if (allowedAddress_ && std::get<asio::ip::address>(from.host) != *allowedAddress_) return false;
    return allowedPort_ == 0 || source.port() == allowedPort_;
  }

  void wait(Pair& pair, std::span<const uint8_t> data) {
    if (waitingBytes_ + data.size() > kMaxWaitingBytes) return;
    waitingBytes_ += data.size();
    pair.waiting.emplace_back(data.begin(), data.end());
  }

  // The pair of `source` and `destination`, opening it (in a task of its own) when there is none.
  std::shared_ptr<Pair> pairFor(const udp::endpoint& source, const Addr& destination) {
    std::string key = addrOf(source).target() + " " + destination.target();
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    if (pairs_.size() >= limits_.udpDestinations) forget(longestIdle());
    auto ex = socket_.get_executor();
    auto pair = std::make_shared<Pair>(ex);
    pair->client = source;
    pair->header = encodeDatagramHeader(destination);
    pair->key = key;
    pairs_.emplace(key, pair);
    ++livePairTasks_;
    asio::co_spawn(ex, openPair(shared_from_this(), pair, destination.target()),
                   [self = shared_from_this()](std::exception_ptr failure) {
                     LogFailure{"socks5 udp relay"}(failure);
                     if (--self->livePairTasks_ == 0) self->pairTasksEnded_.cancel();
                   });
    return pair;
  }

  std::shared_ptr<Pair> longestIdle() const {
    auto it = std::min_element(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) {
      return a.second->activity.last() < b.second->activity.last();
    });
    return it->second;
  }

  // A domain name is resolved here by the dial procedure, through the modem's DNS; dropping the pair
  // meanwhile cancels the lookup. Then the datagrams that came meanwhile go out, and the pair relays
  // until it fails, is dropped or stands idle.
  static awaitable<void> openPair(std::shared_ptr<Association> self, std::shared_ptr<Pair> pair,
                                  std::string destination) {
    using namespace asio::experimental::awaitable_operators;
    auto dialed = co_await (self->dialer_.dialUDP("udp", destination) ||
                            pair->activity.idleFor(self->limits_.udpDestinationIdle));
    auto* socket = std::get_if<0>(&dialed);
    if (socket && !*socket) self->counters_.countDialFailure();
    if (!socket || !*socket || pair->dropped) co_return self->forget(pair);
    pair->socket = std::move(**socket);
    while (!pair->waiting.empty()) {
      std::vector<uint8_t> data = std::move(pair->waiting.front());
      pair->waiting.erase(pair->waiting.begin());
      self->waitingBytes_ -= data.size();
      auto [ec, n] = co_await pair->socket.async_send(asio::buffer(data));
      if (ec || pair->dropped) co_return self->forget(pair);
    }
    pair->open = true;
    co_await (relayToClient(*self, *pair) || pair->activity.idleFor(self->limits_.udpDestinationIdle));
    self->forget(pair);
  }

  static awaitable<void> relayToClient(Association& self, Pair& pair) {
    std::vector<uint8_t> buf(kMaxDatagram);
    std::memcpy(buf.data(), pair.header.data(), pair.header.size());
    auto payload = asio::buffer(buf.data() + pair.header.size(), buf.size() - pair.header.size());
    for (;;) {
      auto [ec, n] = co_await pair.socket.async_receive(payload);
      if (ec) co_return;
      pair.activity.moved();
      auto [sendEc, sent] = co_await self.socket_.async_send_to(asio::buffer(buf.data(), pair.header.size() + n), pair.client);
      self.counters_.addToClient(sent);
      if (sendEc) co_return;
    }
  }

  // Closes the pair's socket and ends its tasks; datagrams still waiting for it are let go.
  void drop(Pair& pair) {
    boost::system::error_code ignored;
    pair.dropped = true;
    pair.socket.close(ignored);
    pair.activity.stop();
    for (const auto& data : pair.waiting) waitingBytes_ -= data.size();
    pair.waiting.clear();
  }

  void forget(const std::shared_ptr<Pair>& pair) {
    drop(*pair);
    if (auto it = pairs_.find(pair->key); it != pairs_.end() && it->second == pair) pairs_.erase(it);
  }

  UdpSocket socket_;
  net::SourceBoundDialer dialer_;
  const PortLimits limits_;
  metrics::PortCounters& counters_;
  std::optional<asio::ip::address> allowedAddress_;
  uint16_t allowedPort_ = 0;
  std::map<std::string, std::shared_ptr<Pair>> pairs_;
  size_t waitingBytes_ = 0;
  size_t livePairTasks_ = 0;
  Timer pairTasksEnded_;
};

// The control connection carries nothing after the request; what comes is read and thrown away.
awaitable<void> drain(TcpSocket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink));
    if (ec) co_return;
  }
}

// The control connection's client, when the port restricts who may use it.
std::optional<asio::ip::address> restrictedTo(TcpSocket& client, const PortContext& port) {
  const std::shared_ptr<const PortAccess> access = port.currentAccess();
  if (access->users.empty() && access->allow.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto remote = client.remote_endpoint(ec);
  // A client already gone leaves an address no datagram comes from.
  if (ec) return asio::ip::address(asio::ip::address_v4::any());
  return std::get<asio::ip::address>(addrOf(remote).host);
}

awaitable<void> udpAssociate(Peer& client, const Addr& requested, const PortContext& port) {
  using namespace asio::experimental::awaitable_operators;
  TcpSocket& control = client.socket();
  boost::system::error_code ec;
  auto family = control.local_endpoint(ec).protocol() == tcp::v6() ? udp::v6() : udp::v4();
  UdpSocket socket(co_await asio::this_coro::executor);
  if (!ec) socket.open(family, ec);
  if (!ec) socket.bind(udp::endpoint(family, 0), ec);
  if (ec) {
    co_await client.send(encodeFailure(kGeneralFailure));
    co_return;
  }
  // The unspecified address tells the client to send to the address it reached us at.
  Addr bound = addrOf(socket.local_endpoint(ec));
  if (ec) co_return;
  metrics::OpenConnection counted(*port.counters, metrics::Protocol::Socks5UDP);
  bool replied = co_await client.send(encodeReply(kSucceeded, bound));
  if (!replied) co_return;

  auto association = std::make_shared<Association>(std::move(socket), requested, restrictedTo(control, port),
                                                   net::DialContext(port.currentLocalIP(), port.deviceID), port.limits,
                                                   *port.counters);
  auto ended = co_await (drain(control) || association->relayFromClient());
  association->close();
  co_await association->pairTasksEnded();
  // The relay ended first: the client keeps its control connection until it closes it.
  if (ended.index() == 1) co_await drain(control);
}

}  // namespace

awaitable<void> serveSocks5Conn(clientBufferedConnection c, PortContext port) {
  Peer client{.in = c, .counters = *port.counters};
  // A greeting, login or request that is not complete in time closes the connection without a reply.
  client.due = std::chrono::steady_clock::now() + port.limits.socksGreeting;
  if (!co_await negotiateMethod(client, port)) co_return;
  client.due = std::chrono::steady_clock::now() + port.limits.socksRequest;
  auto read = co_await readRequest(client);
  if (!read) co_return;
  client.due.reset();
  const Request& request = *read;
  switch (request.command) {
    case kConnect:
      co_await connect(client, request.destination, port);
      break;
    case kUDPAssociate:
      co_await udpAssociate(client, request.destination, port);
      break;
    default:  // BIND and anything unknown
      co_await client.send(encodeFailure(kCommandNotSupported));
      break;
  }
}

}  // namespace korvane::proxy
