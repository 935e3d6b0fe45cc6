/*
 * Limits log lines with a token bucket: each line written costs one token, time refills them up to
 * the burst, and a line that finds no token is only counted.
 */
#include "proxy/rationed_log.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <utility>

namespace korvane::proxy {

RationedLog::RationedLog(Sink sink, std::string unlogged, int burst, Clock::duration refill)
    : sink_(sink ? std::move(sink) : Sink([](const std::string& line) { log::Println(line); })),
      unloggedName_(std::move(unlogged)),
      burst_(burst),
      refill_(refill),
      tokens_(burst) {}

void RationedLog::write(std::string line, Clock::time_point now) {
  uint64_t unloggedBefore = 0;
  {
    std::lock_guard lock(mu_);
    // Fractions add up: with a 10 s refill, 5 s give half a token. The first call has no earlier
    // time to count from.
    if (last_ != Clock::time_point{}) {
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_) / refill_);
    }
    last_ = now;
    if (tokens_ < 1) {
      ++unlogged_;
      return;
    }
    tokens_ -= 1;
    unloggedBefore = std::exchange(unlogged_, 0);
  }
  if (unloggedBefore > 0) line += " (" + std::to_string(unloggedBefore) + " more " + unloggedName_ + " not logged)";
  sink_(line);
}

}  // namespace korvane::proxy
