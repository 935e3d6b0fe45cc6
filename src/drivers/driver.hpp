#pragma once
// The modem driver contract: what every kind of modem's driver can do through the modem's web interface.

#include "core/asio.hpp"
#include "core/error.hpp"

#include <memory>
#include <string>

namespace korvane::http {
class Client;
}

namespace korvane::drivers {

class Driver {
 public:
  virtual ~Driver() = default;
  // The modem's display name; success is what makes detection accept the driver. Takes no lock.
  virtual awaitable<Result<std::string>> GetDeviceName() = 0;
  // Drops and re-establishes the modem's mobile connection; holds the driver's lock throughout.
  virtual awaitable<Status> ResetIP() = 0;
  // "http://" and the gateway address, no trailing slash.
  virtual void SetEndpoint(std::string endpoint) = 0;
  // Returns at once without a reset in progress, else right after it ends. Never blocks a thread.
  virtual awaitable<void> WaitingForUpdate() = 0;
};

// Makes a new driver of one kind, not yet bound to an endpoint, whose requests go through `client` (a
// modem client, see NewModemClient).
using DriverFactory = std::shared_ptr<Driver> (*)(http::Client client);

}  // namespace korvane::drivers
