/*
 * Sleeps out the idle limit in rounds: limit 60 s, bytes at 50 s, so the wake at 60 s sleeps on to
 * 110 s.
 */
#include "proxy/activity.hpp"

namespace korvane::proxy {

awaitable<bool> Activity::idleFor(Clock::duration limit) {
  while (!stopped_) {
    const auto due = last_ + limit;
    if (Clock::now() >= due) co_return true;
    timer_.expires_at(due);
    auto [ec] = co_await timer_.async_wait();
    if (ec) co_return false;
  }
  co_return false;
}

}  // namespace korvane::proxy
