#pragma once
// The log of failed proxy logins. Each line names the port, the client's address and the protocol, never
// the name or the password tried (a password typed into the name field would land in the log). A client
// guessing passwords must not flood the log: lines are rationed, and the next line written says how many
// failures went unlogged meanwhile.

#include "core/address.hpp"
#include "proxy/rationed_log.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace korvane::proxy {

class FailedLoginLog {
 public:
  using Clock = RationedLog::Clock;
  using Sink = RationedLog::Sink;

  // Up to `burst` lines at once, then one more every `refill`. The default sink is the process's log.
  explicit FailedLoginLog(Sink sink = {}, int burst = 10, Clock::duration refill = std::chrono::seconds(6));

  // One failed login; `protocol` is "http" or "socks5".
  void note(uint32_t port, const Address& client, std::string_view protocol, Clock::time_point now = Clock::now());

 private:
  RationedLog log_;
};

// The process's log of failed logins.
FailedLoginLog& FailedLogins();

}  // namespace korvane::proxy
