/*
 * Runs coroutines that compete for one AsyncMutex, on a single-threaded io_context and on a pool
 * of four threads, to check arrival order, suspension without blocking, and mutual exclusion. The
 * counters and the order list are read only after run() or join() has returned, when the spawned
 * coroutines have ended.
 */
#include "core/async_mutex.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersAreServedInOrderOfArrival) {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<int> order;
  // The coroutines reach mu and order through this closure, so it must outlive io.run(); id is a
  // parameter and is copied into each coroutine's frame.
  auto task = [&](int id) -> awaitable<void> {
    auto guard = co_await mu.scoped();
    order.push_back(id);
    co_await sleepFor(5ms);
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, task(i), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mu.try_lock());
}

// A coroutine waiting for the mutex must not hold up its thread: with a single thread, a timer task
// keeps ticking while another task waits behind a long holder.
TEST(AsyncMutex, WaitingDoesNotBlockTheThread) {
  asio::io_context io;
  AsyncMutex mu;
  int ticks = 0;
  bool waiterGotIt = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto guard = co_await mu.scoped();
    co_await sleepFor(100ms);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // The short sleep lets the first coroutine take the mutex, so that lock() really has to wait.
    co_await sleepFor(1ms);
    co_await mu.lock();
    waiterGotIt = true;
    mu.unlock();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      co_await sleepFor(10ms);
      ++ticks;
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(ticks, 5);
  EXPECT_TRUE(waiterGotIt);
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(pool, [&]() -> awaitable<void> {
      auto guard = co_await mu.scoped();
      int now = ++inside;
      int seen = maxInside.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // the stored maximum is at least now.
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
      co_await sleepFor(0ms);
      // Comes before the guard is destroyed at the end of the scope; after the release, the next
      // holder could be counted together with this one.
      --inside;
      ++done;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(maxInside.load(), 1);
}

}  // namespace
}  // namespace korvane
