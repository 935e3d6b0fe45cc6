#pragma once
// What every driver holds (its endpoint, its modem's client, its reset lock) and what every driver does
// the same way: the limits on modem requests, the sharing of a name query, the reset under the lock.

#include "core/async_mutex.hpp"
#include "core/shared_call.hpp"
#include "drivers/driver.hpp"
#include "http/client.hpp"

#include <chrono>
#include <cstddef>

namespace korvane::drivers {

// A modem that accepts and never answers (still booting, a router's own page) or streams without end
// must not hold up anything but itself: every request to a modem ends within 10 s, a whole reset
// within 60 s, and a reply is read up to 1 MiB.
inline constexpr std::chrono::seconds kModemRequestLimit{10};
inline constexpr std::chrono::seconds kResetLimit{60};
inline constexpr size_t kModemReplyLimit = 1024 * 1024;

// The client every request of one modem's driver goes through: each request limited to
// kModemRequestLimit as a whole, every reply body to kModemReplyLimit; redirects followed. `dial` opens
// its connections (the service's ties them to the adapter's interface), and then no proxy is asked:
// the modem sits on the adapter's own link. Without `dial`, a plain connect and the proxy from the
// environment, as the process-wide client.
http::Client NewModemClient(http::DialFunc dial = {});

// Whether the error is a modem request running into its time or size limit.
bool hitLimit(const Error& error);

// The driver's own error text (what callers answer with). When the failure was a limit, the error keeps
// it as its cause, so the log line of whoever handles the error says which limit it was; other causes
// stay inside the driver.
Error driverError(const char* text, const Error& cause);

// A request without headers; a body goes with its length.
inline http::Request newRequest(std::string method, std::string url, std::string body = {}) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

class DriverBase : public Driver, public std::enable_shared_from_this<DriverBase> {
 public:
  // `errorText`: the driver's own error ("huawei lte driver error", ...).
  DriverBase(http::Client client, const char* errorText) : client_(std::move(client)), errorText_(errorText) {}

  // Set once by detection, before the driver is shared.
  void SetEndpoint(std::string endpoint) override { endpoint_ = std::move(endpoint); }

  // Passes through the reset lock: suspends, never blocks, while a reset runs.
  awaitable<void> WaitingForUpdate() override;

  // Callers that arrive while a query of the name runs share its answer; nothing is kept after it.
  awaitable<Result<std::string>> GetDeviceName() final;

  // The model's reset steps under the driver's lock, ended with the driver's error once they have
  // taken kResetLimit.
  awaitable<Status> ResetIP() final;

 protected:
  // One query of the modem's display name.
  virtual awaitable<Result<std::string>> queryDeviceName() = 0;
  // The model's reset, run while the driver's lock is held.
  virtual awaitable<Status> resetSteps() = 0;

  std::string endpoint_;
  http::Client client_;

 private:
  const char* errorText_;
  AsyncMutex mt_;  // held for the whole of ResetIP
  SharedCall<std::string> nameQuery_;
};

}  // namespace korvane::drivers
