#include "proxy/relay.hpp"

#include "proxy/activity.hpp"
#include "proxy/relay_splice.hpp"

#include <boost/asio/write.hpp>

#include <pthread.h>

#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <vector>

namespace korvane::proxy {
namespace {

// Buffers a thread keeps past a burst; the rest are freed, so tunnels that went idle keep none.
constexpr size_t kCachedPerThread = 8;

std::atomic<size_t> leasedBuffers{0};
std::atomic<size_t> cachedBuffers{0};

using Cache = std::vector<std::unique_ptr<char[]>>;

void freeCache(void* cache) {
  auto* owned = static_cast<Cache*>(cache);
  cachedBuffers.fetch_sub(owned->size(), std::memory_order_relaxed);
  delete owned;
}

// Each thread's cache lives on the heap behind a thread key whose destructor frees it when the thread
// ends. Not a thread_local with a destructor: with MinGW's emulated TLS the variable's storage is freed
// at thread exit before that destructor runs, which then frees whatever the heap wrote there.
pthread_key_t cacheKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, freeCache) != 0) throw std::bad_alloc();
    return k;
  }();
  return key;
}

// A buffer given back during its thread's exit, after the cache was freed, gets a new one, which the
// key's destructor frees in its next round.
Cache& threadCache() {
  auto* cache = static_cast<Cache*>(pthread_getspecific(cacheKey()));
  if (cache) return *cache;
  auto fresh = std::make_unique<Cache>();
  if (pthread_setspecific(cacheKey(), fresh.get()) != 0) throw std::bad_alloc();
  return *fresh.release();
}

}  // namespace

RelayBuffer RelayBuffer::take() {
  leasedBuffers.fetch_add(1, std::memory_order_relaxed);
  auto& cache = threadCache();
  if (cache.empty()) return RelayBuffer(std::make_unique_for_overwrite<char[]>(kSize));
  auto buf = std::move(cache.back());
  cache.pop_back();
  cachedBuffers.fetch_sub(1, std::memory_order_relaxed);
  return RelayBuffer(std::move(buf));
}

RelayBuffer::~RelayBuffer() {
  if (!buf_) return;
  leasedBuffers.fetch_sub(1, std::memory_order_relaxed);
  auto& cache = threadCache();
  if (cache.size() >= kCachedPerThread) return;
  cache.push_back(std::move(buf_));
  cachedBuffers.fetch_add(1, std::memory_order_relaxed);
}

size_t RelayBuffer::leased() { return leasedBuffers.load(std::memory_order_relaxed); }

size_t RelayBuffer::cached() { return cachedBuffers.load(std::memory_order_relaxed); }

size_t RelayBuffer::cachedOnThisThread() { return threadCache().size(); }

awaitable<boost::system::error_code> waitReadable(TcpSocket& socket) {
  char probe = 0;
  auto [ec, n] = co_await peekReadable(socket, probe);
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
        counters_(counters),
        joined_(client.get_executor()) {}

  // One direction. At the end of `from` only the sending side of `to` is shut down: the peer behind `to`
  // may still be answering. A failure closes both sockets, which also ends the other direction's wait.
  awaitable<void> copy(TcpSocket& from, TcpSocket& to, std::string_view early) {
    if (!early.empty()) {
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(early));
      count(from, n);
      if (ec) co_return fail();
    }
    const std::function<void(size_t)> passedOn = [this, &from](size_t n) { count(from, n); };
    char probe = 0;
    for (;;) {
      boost::system::error_code moved = asio::error::operation_not_supported;
      if constexpr (kRelaySplices) moved = co_await spliceWhatIsThere(from, to, activity_, passedOn);
      if (moved == asio::error::operation_not_supported) moved = co_await moveWhatIsThere(from, to);
      if (moved == asio::error::eof) co_return co_await finish(to);
      if (moved != asio::error::would_block) co_return fail();
      // Only now, with nothing left to read, wait for more; after a peek that saw the end a read would
      // wait for a readiness event that has already come.
      auto [waitEc, peeked] = co_await peekReadable(from, probe);
      if (waitEc == asio::error::eof) co_return co_await finish(to);
      if (waitEc) co_return fail();
    }
  }

  // Reads and writes in the copies return at once when they cannot go on, so that the buffer or pipe goes
  // back before the wait. Async operations keep working as before. Set once for both directions.
  bool makeNonBlocking() {
    boost::system::error_code ec;
    client_.non_blocking(true, ec);
    if (!ec) upstream_.non_blocking(true, ec);
    return !ec;
  }

  void closeBoth() {
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

  // Runs the answer direction (upstream to client) in a task of its own beside the caller's. Neither
  // direction needs to cancel the other: a failure closes both sockets and the end of both stops the
  // half-closed watch, so each ends by itself, and a plain task costs an idle tunnel less memory than a
  // joined group of two.
  void startAnswers() {
    asio::co_spawn(client_.get_executor(), copy(upstream_, client_, {}), [this](std::exception_ptr e) {
      answersEnded_ = true;
      answersFailure_ = e;
      joined_.cancel();
    });
  }

  // Returns once the task of startAnswers has ended, with what that task threw, if anything.
  awaitable<void> answersEnded() {
    if (!answersEnded_) {
      joined_.expires_at(Timer::time_point::max());
      co_await joined_.async_wait();
    }
    if (answersFailure_) std::rethrow_exception(answersFailure_);
  }

 private:
  // Reads and forwards until a read would block (asio::error::would_block), `from` ends (eof) or either
  // side fails, holding one buffer for the whole burst.
  awaitable<boost::system::error_code> moveWhatIsThere(TcpSocket& from, TcpSocket& to) {
    auto buffer = RelayBuffer::take();
    for (;;) {
      boost::system::error_code readEc;
      size_t n = from.read_some(asio::buffer(buffer.span().data(), RelayBuffer::kSize), readEc);
      if (readEc) co_return readEc;
      activity_.moved();
      auto [writeEc, written] = co_await asio::async_write(to, asio::buffer(buffer.span().data(), n));
      count(from, written);
      if (writeEc) co_return writeEc;
    }
  }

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
  bool answersEnded_ = false;
  std::exception_ptr answersFailure_;
  Timer joined_;  // waited on only while the answers task ends, which startAnswers' handler cancels
};

}  // namespace

awaitable<void> relay(TcpSocket& client, TcpSocket& upstream, std::string_view clientEarly,
                      std::chrono::steady_clock::duration halfClosedIdle, metrics::PortCounters& counters) {
  Tunnel tunnel(client, upstream, halfClosedIdle, counters);
  if (!tunnel.makeNonBlocking()) {
    tunnel.closeBoth();
    co_return;
  }
  tunnel.startAnswers();
  co_await tunnel.copy(client, upstream, clientEarly);
  co_await tunnel.answersEnded();
  tunnel.closeBoth();
}

}  // namespace korvane::proxy
