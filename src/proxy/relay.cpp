#include "proxy/relay.hpp"

#include "proxy/activity.hpp"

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

// The two directions of one relay and what they share. Both run on the relay's strand.
class Tunnel {
 public:
  Tunnel(TcpSocket& client, TcpSocket& upstream, std::chrono::steady_clock::duration halfClosedIdle,
         metrics::PortCounters& counters)
      : client_(client),
        upstream_(upstream),
        halfClosedIdle_(halfClosedIdle),
        activity_(client.get_executor()),
        counters_(counters) {}

  // One direction. At the end of `from` only the sending side of `to` is shut down: the peer behind `to`
  // may still be answering. A failure closes both sockets, which also ends the other direction's wait.
  awaitable<void> copy(TcpSocket& from, TcpSocket& to, std::string_view early) {
    if (!early.empty()) {
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(early));
      count(from, n);
      if (ec) co_return fail();
    }
    for (;;) {
      // After the peek has seen the end, a read would wait for a readiness event that has already come.
      auto waitEc = co_await waitReadable(from);
      if (waitEc == asio::error::eof) co_return co_await finish(to);
      if (waitEc) co_return fail();
      auto lease = relayBufferPool().take();
      auto [readEc, n] = co_await from.async_read_some(asio::buffer(lease.span().data(), BufferPool::kBufferSize));
      if (readEc == asio::error::eof) co_return co_await finish(to);
      if (readEc) co_return fail();
      activity_.moved();
      auto [writeEc, written] = co_await asio::async_write(to, asio::buffer(lease.span().data(), n));
      count(from, written);
      if (writeEc) co_return fail();
    }
  }

  void closeBoth() {
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

 private:
  // Bytes count once they have been passed on, as bytes from the client or to it by where they came from.
  void count(const TcpSocket& from, size_t bytes) {
    if (&from == &client_) {
      counters_.addFromClient(bytes);
    } else {
      counters_.addToClient(bytes);
    }
  }

  void fail() {
    closeBoth();
    activity_.stop();
  }

  // The first direction to end keeps watching the other until it ends too, and ends the relay when
  // nothing has moved for the half-closed limit; the second to end stops the watch.
  awaitable<void> finish(TcpSocket& to) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    if (++directionsEnded_ == 2) {
      activity_.stop();
      co_return;
    }
    activity_.moved();
    bool idle = co_await activity_.idleFor(halfClosedIdle_);
    if (idle) closeBoth();
  }

  TcpSocket& client_;
  TcpSocket& upstream_;
  std::chrono::steady_clock::duration halfClosedIdle_;
  Activity activity_;
  metrics::PortCounters& counters_;
  int directionsEnded_ = 0;
};

}  // namespace

awaitable<void> relay(TcpSocket& client, TcpSocket& upstream, std::string_view clientEarly,
                      std::chrono::steady_clock::duration halfClosedIdle, metrics::PortCounters& counters) {
  using namespace asio::experimental::awaitable_operators;
  Tunnel tunnel(client, upstream, halfClosedIdle, counters);
  co_await (tunnel.copy(client, upstream, clientEarly) && tunnel.copy(upstream, client, {}));
  tunnel.closeBoth();
}

}  // namespace korvane::proxy
