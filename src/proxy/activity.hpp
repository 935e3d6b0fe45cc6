#pragma once
// When bytes last moved through a tunnel, for its idle limit. The side that moves bytes writes a stamp; a
// watchdog sleeps until the stamp plus the limit and looks again. An idle limit costs a clock read per
// chunk and no timer re-armed per chunk.

#include "core/asio.hpp"

#include <chrono>

namespace korvane::proxy {

class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Activity(const asio::any_io_executor& executor) : timer_(executor) {}

  void moved() { last_ = Clock::now(); }
  Clock::time_point last() const { return last_; }

  // Waits until nothing has moved for `limit`: true then, false once stop() was called or the awaiting
  // task was cancelled. The stamp and the wait belong to the caller's strand.
  awaitable<bool> idleFor(Clock::duration limit);

  // Ends a wait in idleFor, and every later one, even when its timer has already fired and the wait is
  // about to look at the stamp again.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  Clock::time_point last_ = Clock::now();
  Timer timer_;
  bool stopped_ = false;
};

}  // namespace korvane::proxy
