#include "core/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>

namespace korvane {

// One waiting coroutine. The channel is thread-safe and buffers one message, so a hand-over sent
// before the waiter starts receiving is not lost.
struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

bool AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

awaitable<void> AsyncMutex::lock() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    waiters_.push_back(waiter);
  }
  auto [ec] = co_await waiter->wake.async_receive(use_nothrow);
  if (!ec) co_return;

  // Cancelled while waiting: leave the queue, or, if the mutex was handed over meanwhile, pass it on.
  bool handedOver;
  {
    std::lock_guard lock(state_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    handedOver = it == waiters_.end();
    if (!handedOver) waiters_.erase(it);
  }
  if (handedOver) unlock();
  throw boost::system::system_error(ec);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the waiter: locked_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake.try_send(boost::system::error_code{});
}

awaitable<AsyncMutex::Guard> AsyncMutex::scoped() {
  co_await lock();
  co_return Guard(this);
}

}  // namespace korvane
