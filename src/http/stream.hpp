#pragma once
// Inside the HTTP client: the byte stream under one exchange (plain TCP, or TLS over TCP) and the
// deadline helpers every wait goes through.

#include "core/asio.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace korvane::http::detail {

using Clock = std::chrono::steady_clock;
// No value: no limit.
using Deadline = std::optional<Clock::time_point>;

inline Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

inline Deadline after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

// Runs `op` until `deadline`; nullopt when the deadline came first. The operation is cancelled and
// awaited then, so nothing it touches (buffers, sockets) outlives this call.
template <class T>
awaitable<std::optional<T>> untilDeadline(awaitable<T> op, Deadline deadline) {
  if (!deadline) co_return co_await std::move(op);
  using namespace asio::experimental::awaitable_operators;
  Timer timer(co_await asio::this_coro::executor, *deadline);
  auto r = co_await (std::move(op) || timer.async_wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Plain TCP or TLS over it, with the stream interface Beast reads and writes through. Not movable:
// the TLS layer refers to the socket.
class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsStream = asio::ssl::stream<TcpSocket&>;

  explicit Stream(TcpSocket socket) : socket_(std::move(socket)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  TcpSocket& socket() { return socket_; }
  // Later reads and writes go through TLS over the socket; the handshake is the caller's.
  TlsStream& startTls(asio::ssl::context& ctx) {
    tls_ = std::make_unique<TlsStream>(socket_, ctx);
    return *tls_;
  }
  bool isTls() const { return tls_ != nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  TcpSocket socket_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace korvane::http::detail
