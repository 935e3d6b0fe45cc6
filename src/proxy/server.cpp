// Opening a proxy port and sorting its connections between the HTTP and the SOCKS5 side.

#include "core/accept.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/runtime.hpp"
#include "net/platform.hpp"
#include "proxy/first_bytes.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/listener.hpp"
#include "proxy/manager.hpp"
#include "proxy/port.hpp"
#include "proxy/rationed_log.hpp"
#include "proxy/socks5.hpp"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <string>

namespace korvane::proxy {

namespace {

// Sorts one accepted connection by its first bytes and hands it to the HTTP or the SOCKS5 side.
awaitable<void> handleConn(TcpSocket clientConn, std::shared_ptr<Listener> socks5Listener,
                           std::shared_ptr<Listener> httpListener, PortLimits limits) {
  clientBufferedConnection conn(std::move(clientConn));
  Status peeked = co_await conn.Peek(kFirstBytesLength, limits.firstBytes);
  if (!peeked) {
    log::Println("Error peeking into conn", "error", peeked.error());
    co_return;
  }
  switch (classify(conn.buffered())) {
    case FirstBytes::Http:
      co_await httpListener->AddConn(std::move(conn));
      break;
    case FirstBytes::Socks5:
      co_await socks5Listener->AddConn(std::move(conn));
      break;
    case FirstBytes::NeedMore:
    case FirstBytes::Other:
      break;  // neither protocol: the socket closes with this task, without a word
  }
}

// Whether the port's allowlist holds the client. A client it does not hold is closed before anything it
// sent is read, and logged sparingly: a scan from outside must not flood the log.
bool admitted(const TcpSocket& socket, const PortContext& port) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return false;  // gone already
  const Address client = Address::fromAsio(remote.address());
  if (port.currentAccess()->allow.permits(client)) return true;
  static RationedLog refusals({}, "refused clients", 10, std::chrono::seconds(6));
  refusals.write("client " + client.String() + " refused at port " + std::to_string(port.number) +
                 ": not in the allowlist");
  return false;
}

// The port stays up as long as the process: a lack of descriptors pauses accepting until some are free
// (acceptConnection), anything else that fails is retried at once.
awaitable<void> acceptLoop(TcpAcceptor acceptor, std::shared_ptr<Listener> socks5Listener,
                           std::shared_ptr<Listener> httpListener, PortContext port) {
  const std::string name = "proxy port " + std::to_string(port.number);
  for (;;) {
    // Each connection gets a strand of its own, so its tasks never touch its sockets from two threads.
    // The strand wraps the loop's own executor type, not the type-erased one: over a type-erased inner
    // executor, every completion of the connection allocated two new executor copies.
    auto socket = co_await acceptConnection(acceptor, asio::make_strand(ioContext()), name);
    if (!socket || !admitted(*socket, port)) continue;
    auto ex = socket->get_executor();
    asio::co_spawn(ex, handleConn(std::move(*socket), socks5Listener, httpListener, port.limits),
                   LogFailure{"proxy connection"});
  }
}

awaitable<void> serveHTTP(std::shared_ptr<Listener> httpListener, PortContext port) {
  for (;;) {
    auto conn = co_await httpListener->Accept();
    if (!conn) break;
    auto ex = conn->socket().get_executor();
    asio::co_spawn(ex, serveHTTPConn(std::move(*conn), port), LogFailure{"http proxy connection"});
  }
  port.registry->unsetProxyInstance(port.deviceID, port.localIpIndex);
  (void)httpListener->Close();
}

awaitable<void> serveSocks5(std::shared_ptr<Listener> socks5Listener, PortContext port) {
  for (;;) {
    auto conn = co_await socks5Listener->Accept();
    if (!conn) {
      log::Println("sock5 proxy server error", "error", conn.error());
      break;
    }
    auto ex = conn->socket().get_executor();
    asio::co_spawn(ex, serveSocks5Conn(std::move(*conn), port), LogFailure{"socks5 connection"});
  }
  (void)socks5Listener->Close();
}

boost::system::error_code listenOn(TcpAcceptor& acceptor, uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) ec = net::setListenerAddressOptions(acceptor.native_handle());
  if (!ec) prepareForClients(acceptor);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

void manager::StartHTTPProxyServer(int32_t localIpIndex, int32_t deviceID, const Address& localIP,
                                   const Address& gateway, const std::string& deviceName,
                                   const std::string& hardwareAddress) {
  if (GetProxyInstance(deviceID, localIpIndex).IsRunning) return;
  auto ex = ioContext().get_executor();
  auto httpListener = NewListener(ex);
  auto socks5Listener = NewListener(ex);

  bool isIPv6 = !localIP.isIPv4();
  uint32_t port = portFor({deviceName, hardwareAddress}, localIpIndex, isIPv6);
  if (port == 0) {
    // Port 0 would let the system pick a number the registry cannot show; better no port than a wrong one.
    log::Println("cannot open port for", localIP.String(), "error", isIPv6 ? "IPv6" : "IPv4", "port range used up");
    return;
  }
  TcpAcceptor acceptor(ex);
  if (auto ec = listenOn(acceptor, static_cast<uint16_t>(port))) {
    log::Println("cannot open port ", port, Error::fromCode(ec));
    return;
  }
  // The port's counters are made here, so its series show on the metrics page before any traffic.
  PortContext context{.registry = shared_from_this(),
                      .deviceID = deviceID,
                      .localIpIndex = localIpIndex,
                      .number = port,
                      .counters = &metrics::GetMetrics().port(port),
                      .openedWith = localIP,
                      .limits = limits_};
  asio::co_spawn(ex, acceptLoop(std::move(acceptor), socks5Listener, httpListener, context),
                 LogFailure{"proxy accept loop"});

  setProxyInstance(deviceID, localIpIndex,
                   instance{.LocalIP = localIP,
                            .Port = port,
                            .DeviceName = deviceName,
                            .DeviceID = deviceID,
                            .DeviceGateway = gateway,
                            .CloseFunc = [httpListener] { return httpListener->Close(); },
                            .IsRunning = true});

  asio::co_spawn(ex, serveHTTP(httpListener, context), LogFailure{"http proxy server"});
  asio::co_spawn(ex, serveSocks5(socks5Listener, context), LogFailure{"sock5 proxy server"});
}

}  // namespace korvane::proxy
