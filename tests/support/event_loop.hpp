#pragma once
// Tests drive coroutines on the process event loop (ioContext()) from the test thread: LoopThread runs
// the loop for the life of the test program, awaitOnLoop waits for one coroutine's result.

#include "core/asio.hpp"
#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

namespace korvane::loopback {

class LoopThread {
 public:
  LoopThread() : work_(asio::make_work_guard(ioContext())), thread_([] { ioContext().run(); }) {}
  ~LoopThread() {
    work_.reset();
    ioContext().stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs `op` on the event loop and returns its result. `token` may carry a cancellation slot
// (asio::bind_cancellation_slot(slot, asio::use_future)).
template <class T, class Token = decltype(asio::use_future)>
T awaitOnLoop(awaitable<T> op, Token token = asio::use_future) {
  std::optional<T> out;
  asio::co_spawn(ioContext(), [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }, token).get();
  return std::move(*out);
}

}  // namespace korvane::loopback
