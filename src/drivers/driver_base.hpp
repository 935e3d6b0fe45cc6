#pragma once
// What every driver holds (its endpoint, the shared client, its reset lock) and the two operations that
// touch nothing else.

#include "core/async_mutex.hpp"
#include "drivers/driver.hpp"
#include "http/client.hpp"

namespace korvane::drivers {

// A request without headers; a body goes with its length.
inline http::Request newRequest(std::string method, std::string url, std::string body = {}) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

class DriverBase : public Driver {
 public:
  explicit DriverBase(http::Client& client) : client_(client) {}

  // Set once by detection, before the driver is shared.
  void SetEndpoint(std::string endpoint) override { endpoint_ = std::move(endpoint); }

  // Passes through the reset lock: suspends, never blocks, while a reset runs.
  awaitable<void> WaitingForUpdate() override {
    co_await mt_.lock();
    mt_.unlock();
  }

 protected:
  std::string endpoint_;
  http::Client& client_;
  AsyncMutex mt_;  // held for the whole of ResetIP
};

}  // namespace korvane::drivers
