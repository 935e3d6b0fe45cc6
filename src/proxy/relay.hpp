#pragma once
// The byte relay of CONNECT tunnels and SOCKS5 CONNECT: two copy loops, one per direction, with half-close.

#include "core/asio.hpp"
#include "core/metrics.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::proxy {

// 32 KiB relay buffers shared by every relay of the process. A loop takes one only once its source is
// readable and gives it back before it waits again, so an idle tunnel holds no buffer.
class BufferPool {
 public:
  static constexpr size_t kBufferSize = 32 * 1024;

  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    std::span<char> span() { return {buf_.get(), kBufferSize}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buf_;
  };

  explicit BufferPool(size_t maxIdle) : maxIdle_(maxIdle) {}
  Lease take();
  // Buffers kept for reuse right now.
  size_t idle();
  // Buffers taken and not yet given back.
  size_t leased() const { return leased_; }

 private:
  void give(std::unique_ptr<char[]> buf);

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
  size_t maxIdle_;
  std::atomic<size_t> leased_{0};
};

BufferPool& relayBufferPool();

// Waits until `socket` has data to read, its peer has finished sending (asio::error::eof) or it failed,
// without consuming anything. Asio's async_wait(wait_read) may complete at once on a socket that has
// nothing to read (it assumes readiness until a read has come back short), so the wait is a one-byte
// peek, which the reactor only completes when the byte is really there. After it reports eof, do not read
// again: that read would wait for a readiness event that has already been consumed.
awaitable<boost::system::error_code> waitReadable(TcpSocket& socket);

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
