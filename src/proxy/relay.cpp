#include "proxy/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

namespace korvane::proxy {

BufferPool::Lease::~Lease() {
  if (buf_) pool_->give(std::move(buf_));
}

BufferPool::Lease BufferPool::take() {
  ++leased_;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto buf = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(buf));
    }
  }
  return Lease(this, std::make_unique_for_overwrite<char[]>(kBufferSize));
}

size_t BufferPool::idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void BufferPool::give(std::unique_ptr<char[]> buf) {
  --leased_;
  std::lock_guard lock(mu_);
  // Past a burst the surplus is freed, so many tunnels that went idle do not keep their buffers.
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(buf));
}

BufferPool& relayBufferPool() {
  // Never destroyed: tasks still holding a lease when the event loop is torn down at exit give it back.
  static auto* pool = new BufferPool(64);
  return *pool;
}

awaitable<boost::system::error_code> waitReadable(TcpSocket& socket) {
  char probe = 0;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek);
  co_return ec;
}

namespace {

void closeBoth(TcpSocket& a, TcpSocket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

void shutdownSend(TcpSocket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// One direction. At the end of `from` only the sending side of `to` is shut down: the peer behind `to`
// may still be answering. A failure closes both sockets, which also ends the other direction's wait.
awaitable<void> copyThenShutdown(TcpSocket& from, TcpSocket& to, std::string_view early) {
  if (!early.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(early));
    if (ec) co_return closeBoth(from, to);
  }
  for (;;) {
    // After the peek has seen the end, a read would wait for a readiness event that has already come.
    auto waitEc = co_await waitReadable(from);
    if (waitEc == asio::error::eof) co_return shutdownSend(to);
    if (waitEc) co_return closeBoth(from, to);
    auto lease = relayBufferPool().take();
    auto [readEc, n] = co_await from.async_read_some(asio::buffer(lease.span().data(), BufferPool::kBufferSize));
    if (readEc == asio::error::eof) co_return shutdownSend(to);
    if (readEc) co_return closeBoth(from, to);
    auto [writeEc, written] = co_await asio::async_write(to, asio::buffer(lease.span().data(), n));
    if (writeEc) co_return closeBoth(from, to);
  }
}

}  // namespace

awaitable<void> relay(TcpSocket& client, TcpSocket& upstream, std::string_view clientEarly) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyThenShutdown(client, upstream, clientEarly) && copyThenShutdown(upstream, client, {}));
  closeBoth(client, upstream);
}

}  // namespace korvane::proxy
