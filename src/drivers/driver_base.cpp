/*
 * Builds a modem's HTTP client, decides which causes an outgoing error keeps, and wraps each
 * model's own name query and reset steps. ResetIP holds mt_ from start to end, and that is what
 * WaitingForUpdate waits on. GetDeviceName leaves mt_ alone, so reset steps can ask for the name
 * while the lock is held.
 */
#include "drivers/driver_base.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <ostream>

namespace korvane::drivers {

std::ostream& operator<<(std::ostream& out, const Adapter& adapter) {
  if (!adapter.Interface.empty()) out << "adapter " << adapter.Interface << " ";
  return out << "gateway " << adapter.Gateway;
}

http::Client NewModemClient(http::DialFunc dial) {
  http::ClientOptions options;
  options.timeout = kModemRequestLimit;
  options.maxBodyBytes = kModemReplyLimit;
  // Must be read before the move below, which may leave `dial` empty.
  options.proxyFromEnvironment = !dial;
  options.dial = std::move(dial);
  return http::Client(std::move(options));
}

bool hitLimit(const Error& error) {
  return error.code() == std::errc::timed_out || error.code() == std::errc::message_size;
}

Error driverError(const char* text, const Error& cause) {
  if (!hitLimit(cause)) return Error(text);
  if (cause.text() == text) return cause;
  return Error(text, cause);
}

awaitable<void> DriverBase::WaitingForUpdate() {
  co_await mt_.lock();
  mt_.unlock();
}

awaitable<Result<std::string>> DriverBase::GetDeviceName() {
  // The query holds the driver: a caller that stops waiting does not take it away from the others.
  SharedCall<std::string>::Operation query = [self = shared_from_this()] { return self->queryDeviceName(); };
  co_return co_await nameQuery_.join(std::move(query));
}

awaitable<Status> DriverBase::ResetIP() {
  using namespace asio::experimental::awaitable_operators;
  auto guard = co_await mt_.scoped();
  // The first to finish cancels the other, and index 1 means the sleep finished first.
  auto outcome = co_await (resetSteps() || sleepFor(kResetLimit));
  if (outcome.index() == 1) {
    co_return Error(errorText_, Error("reset took longer than " + std::to_string(kResetLimit.count()) + " s",
                                      timedOut()));
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace korvane::drivers
