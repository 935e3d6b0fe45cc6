#pragma once
// Log lines about clients, rationed so that a client that repeats itself (guessing passwords, knocking
// from outside the allowlist) cannot flood the log: up to a burst of lines at once, then one more per
// refill period, and the next line written says how many went unlogged meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace korvane::proxy {

class RationedLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;

  // `unlogged` names what went unlogged in the count's note ("failed logins"). The default sink is the
  // process's log.
  RationedLog(Sink sink, std::string unlogged, int burst, Clock::duration refill);

  void write(std::string line, Clock::time_point now = Clock::now());

 private:
  Sink sink_;
  const std::string unloggedName_;
  const double burst_;
  const Clock::duration refill_;
  std::mutex mu_;  // guards the three fields below; released before the line is written
  double tokens_;
  Clock::time_point last_{};
  uint64_t unlogged_ = 0;
};

}  // namespace korvane::proxy
