#pragma once
// An event loop on a thread of its own, for tests that drive coroutines from the test body. run()
// waits for a task with a bound, so a test that goes wrong fails instead of hanging.

#include "core/asio.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace korvane::loopback {

class IoThread {
 public:
  IoThread();
  // Stops the loop; tasks still waiting are dropped with it.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the loop and returns its result. A task that has not ended after `limit` ends the
  // test program: its frame may still refer to the test's locals, so there is no safe way back.
  template <class T>
  T run(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // use_future wants a result it can make empty first.
    auto result = asio::co_spawn(io_, holdResult(std::move(task)), asio::use_future);
    waitFor(result, limit);
    return std::move(*result.get());
  }
  void run(awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    waitFor(result, limit);
    result.get();
  }

 private:
  template <class T>
  static awaitable<std::optional<T>> holdResult(awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <class Future>
  static void waitFor(Future& result, std::chrono::seconds limit) {
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task still running after " << limit.count() << " s";
      std::abort();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A one-shot signal between two tasks on the loop: wait() returns once set() was called, or after
// `limit` with false.
class Event {
 public:
  explicit Event(asio::any_io_executor ex);
  void set();
  bool isSet() const { return set_; }
  awaitable<bool> wait(std::chrono::steady_clock::duration limit);

 private:
  Timer timer_;
  bool set_ = false;
};

}  // namespace korvane::loopback
