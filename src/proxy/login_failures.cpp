#include "proxy/login_failures.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace korvane::proxy {

FailedLoginLog::FailedLoginLog(Sink sink, int burst, Clock::duration refill)
    : sink_(sink ? std::move(sink) : Sink([](const std::string& line) { log::Println(line); })),
      burst_(burst),
      refill_(refill),
      tokens_(burst) {}

void FailedLoginLog::note(uint32_t port, const Address& client, std::string_view protocol, Clock::time_point now) {
  uint64_t unloggedBefore = 0;
  {
    std::lock_guard lock(mu_);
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
  std::string line = "failed proxy login at port " + std::to_string(port) + " from " + client.String() + " over " +
                     std::string(protocol);
  if (unloggedBefore > 0) line += " (" + std::to_string(unloggedBefore) + " more failed logins not logged)";
  sink_(line);
}

FailedLoginLog& FailedLogins() {
  static FailedLoginLog failures;
  return failures;
}

}  // namespace korvane::proxy
