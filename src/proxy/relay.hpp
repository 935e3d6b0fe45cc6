#pragma once
// The byte relay of CONNECT tunnels and SOCKS5 CONNECT: two copy loops, one per direction, with half-close.

#include "core/asio.hpp"
#include "core/metrics.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace korvane::proxy {

// A relay buffer, taken while its holder has bytes to move and given back before it waits for more, so
// an idle tunnel holds none. Buffers given back are kept for reuse by the thread that gives them back, a
// few per thread, so taking one costs no lock; the surplus past a burst is freed.
class RelayBuffer {
 public:
  // Large enough that a bulk flow moves in few system calls.
  static constexpr size_t kSize = 128 * 1024;

  // One from the calling thread's cache, or a new one.
  static RelayBuffer take();
  // Buffers taken and not yet given back, on all threads.
  static size_t leased();
  // Buffers kept for reuse by the calling thread.
  static size_t cachedOnThisThread();
  // Buffers kept for reuse, on all threads; a thread's go when it ends.
  static size_t cached();

  RelayBuffer(RelayBuffer&& other) noexcept = default;
  RelayBuffer& operator=(RelayBuffer&&) = delete;
  ~RelayBuffer();
  std::span<char> span() { return {buf_.get(), kSize}; }

 private:
  explicit RelayBuffer(std::unique_ptr<char[]> buf) : buf_(std::move(buf)) {}
  std::unique_ptr<char[]> buf_;
};

// Waits until `socket` has data to read, its peer has finished sending (asio::error::eof) or it failed,
// without consuming anything. Asio's async_wait(wait_read) may complete at once on a socket that has
// nothing to read (it assumes readiness until a read has come back short), so the wait is a one-byte
// peek, which the reactor only completes when the byte is really there. After it reports eof, do not read
// again: that read would wait for a readiness event that has already been consumed.
awaitable<boost::system::error_code> waitReadable(TcpSocket& socket);

// The same wait without a coroutine frame of its own, for a caller that waits long and often (an idle
// relay holds two such waits): completes with (error, bytes peeked). `probe` must outlive the wait.
template <class Token = decltype(use_nothrow)>
auto peekReadable(TcpSocket& socket, char& probe, Token token = use_nothrow) {
  return socket.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek, std::move(token));
}

// Copies client -> upstream and upstream -> client at the same time. A direction that reaches the end of
// its source shuts down the sending side of its destination and the other direction runs on; the relay
// returns when both have ended, or as soon as either fails, and both sockets are closed by then.
// While both directions are open the relay has no idle limit. Once one has ended, the relay ends when
// nothing has moved for `halfClosedIdle`: a peer that went silent after the other's end would otherwise
// hold both sockets for ever.
// `clientEarly` holds bytes the client sent before the relay began; they reach upstream first.
// The bytes passed on each way are added to `counters` piece by piece, with relaxed atomic additions.
// Both sockets must only be used from the calling coroutine's executor, which must be a strand.
awaitable<void> relay(TcpSocket& client, TcpSocket& upstream, std::string_view clientEarly,
                      std::chrono::steady_clock::duration halfClosedIdle, metrics::PortCounters& counters);

}  // namespace korvane::proxy
