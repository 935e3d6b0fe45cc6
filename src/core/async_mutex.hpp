#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine, never the thread. Used for locks held
// across network I/O (driver detection, a modem's reset). Waiters are served first come, first served.

#include "core/asio.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes once the caller owns the mutex.
  awaitable<void> lock();
  // Hands the mutex to the longest waiter, or frees it.
  void unlock();
  bool try_lock();

  // Owns the mutex for the life of the guard: `auto guard = co_await mu.scoped();`
  class Guard {
   public:
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mu_) mu_->unlock();
    }

   private:
    AsyncMutex* mu_;
  };
  awaitable<Guard> scoped();

 private:
  struct Waiter;
  std::mutex state_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvane
