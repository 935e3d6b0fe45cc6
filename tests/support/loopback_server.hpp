#pragma once
// A TCP server on 127.0.0.1 at a port the system chooses, plain or TLS, that runs a test's handler
// as a task of its own for every connection. The handler talks to the peer through ServerConn: raw
// bytes, so a test controls exactly what goes on the wire (heads, framing, stalls, early closes).

#include "core/asio.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace korvane::loopback {

// A request head as it came: the raw bytes and the pieces a test looks at.
struct RequestHead {
  std::string raw;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of `name` (any case), if present.
  std::optional<std::string> field(std::string_view name) const;
};

class ServerConn {
 public:
  ServerConn(TcpSocket socket, asio::ssl::context* tls);

  // The TLS handshake when the server speaks TLS; false when it failed.
  awaitable<bool> handshake();
  // The next request head, or nothing when the peer closed (or sent no valid head) first.
  awaitable<std::optional<RequestHead>> readHead();
  // Up to `n` bytes; fewer when the peer closes first.
  awaitable<std::string> readExactly(size_t n);
  // Whatever the peer sends next (bytes read ahead first); "" when it closed.
  awaitable<std::string> readSome();
  // A chunked body (the chunk data joined); nothing when the framing breaks or the peer closes early.
  // `onData` sees the total received after every chunk.
  awaitable<std::optional<std::string>> readChunked(std::function<void(size_t)> onData = {});
  // Reads until the peer closes.
  awaitable<std::string> readToEnd();
  awaitable<bool> write(std::string_view bytes);
  // Ends the connection: an orderly close for TCP (TLS sends no close_notify).
  void close();

  TcpSocket& socket() { return socket_; }

 private:
  awaitable<std::tuple<boost::system::error_code, size_t>> readInto(std::span<char> buf);
  // Moves up to `n` read-ahead bytes out.
  std::string takeBuffered(size_t n);

  TcpSocket socket_;
  std::unique_ptr<asio::ssl::stream<TcpSocket&>> tls_;
  std::string buffered_;
};

class LoopbackServer {
 public:
  using Handler = std::function<awaitable<void>(ServerConn&)>;

  // Serves on 127.0.0.1; with `identity`, TLS with that certificate.
  LoopbackServer(asio::any_io_executor ex, Handler handler, std::optional<TlsIdentity> identity = {});
  // Stops accepting; connections in progress go on until their handlers end.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:port"
  std::string address() const;
  // "http://127.0.0.1:port" + path (https with TLS).
  std::string url(std::string_view path = "/") const;
  // Connections accepted so far.
  int connections() const;

  struct State;  // shared with the accept loop and the connection tasks

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// Consumes the request body a head announces (Content-Length or chunked) and returns it.
awaitable<std::optional<std::string>> readBody(ServerConn& conn, const RequestHead& head);

// "HTTP/1.1 <status>\r\n" + fields + Content-Length + blank line + body.
std::string httpResponse(std::string_view status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace korvane::loopback
