#include "proxy/http_tunnel.hpp"

#include "core/log.hpp"
#include "net/netutils.hpp"
#include "proxy/http_response.hpp"
#include "proxy/relay.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace korvane::proxy {

awaitable<bool> handleTunneling(TcpSocket& client, beast::flat_buffer& buffer, const IncomingRequest& req,
                                const PortContext& port) {
  auto upstream =
      co_await net::DialContext(port.currentLocalIP(), port.deviceID).dialTCP("tcp", std::string(req.target()));
  if (!upstream) {
    log::Println("error", upstream.error());
    port.counters->countDialFailure();
    co_return co_await writeError(client, req.version(), 503, upstream.error().text(), req.keep_alive(),
                                  *port.counters);
  }
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(kEstablished));
  port.counters->addToClient(n);
  if (ec) {
    log::Println("error", Error::fromCode(ec));
    co_return false;
  }
  // A client may send its first bytes (a TLS ClientHello, say) right behind the request head, before it
  // has seen our 200; they were read with the head and go first.
  std::string early = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  buffer.shrink_to_fit();  // the tunnel may stay open for long; the read-ahead buffer is no use to it
  co_await relay(client, *upstream, early, port.limits.halfClosedTunnelIdle, *port.counters);
  co_return false;
}

}  // namespace korvane::proxy
