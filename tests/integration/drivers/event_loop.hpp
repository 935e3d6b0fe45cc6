#pragma once
// The drivers run on the process event loop, as in the service; main() runs it on one thread for the
// whole test program. With a single thread, a driver that blocked it would stall every other task, which
// the reset-lock tests look for.

#include "core/asio.hpp"
#include "core/runtime.hpp"

#include <future>
#include <memory>

namespace korvane::testing {

template <class T>
awaitable<void> deliverTo(std::shared_ptr<std::promise<T>> promise, awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    promise->set_value();
  } else {
    promise->set_value(co_await std::move(task));
  }
}

// Starts `task` on the loop; the future gives its result.
template <class T>
std::future<T> spawnOnLoop(awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ioContext(), deliverTo(promise, std::move(task)), [promise](std::exception_ptr e) {
    if (e) promise->set_exception(e);
  });
  return future;
}

// Runs `task` on the loop and waits (on the test thread) for its result.
template <class T>
T runOnLoop(awaitable<T> task) {
  return spawnOnLoop(std::move(task)).get();
}

}  // namespace korvane::testing
