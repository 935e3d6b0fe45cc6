/*
 * Formats each failure as one line; log_ decides whether it is written, against one budget shared
 * by callers of FailedLogins().
 */
#include "proxy/login_failures.hpp"

namespace korvane::proxy {

FailedLoginLog::FailedLoginLog(Sink sink, int burst, Clock::duration refill)
    : log_(std::move(sink), "failed logins", burst, refill) {}

void FailedLoginLog::note(uint32_t port, const Address& client, std::string_view protocol, Clock::time_point now) {
  log_.write("failed proxy login at port " + std::to_string(port) + " from " + client.String() + " over " +
                 std::string(protocol),
             now);
}

FailedLoginLog& FailedLogins() {
  // Initialised once, even when threads race here.
  static FailedLoginLog failures;
  return failures;
}

}  // namespace korvane::proxy
