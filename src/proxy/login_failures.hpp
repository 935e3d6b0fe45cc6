#pragma once
// The log of failed proxy logins. Each line names the port, the client's address and the protocol, never
// the name or the password tried (a password typed into the name field would land in the log). A client
// guessing passwords must not flood the log: lines are rationed, and the next line written says how many
// failures went unlogged meanwhile.

#include "core/address.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::proxy {

class FailedLoginLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;

  // Up to `burst` lines at once, then one more every `refill`. The default sink is the process's log.
  explicit FailedLoginLog(Sink sink = {}, int burst = 10, Clock::duration refill = std::chrono::seconds(6));

  // One failed login; `protocol` is "http" or "socks5".
  void note(uint32_t port, const Address& client, std::string_view protocol, Clock::time_point now = Clock::now());

 private:
  Sink sink_;
  const double burst_;
  const Clock::duration refill_;
  std::mutex mu_;  // guards the three fields below; released before the line is written
  double tokens_;
  Clock::time_point last_{};
  uint64_t unlogged_ = 0;
};

// The process's log of failed logins.
FailedLoginLog& FailedLogins();

}  // namespace korvane::proxy
