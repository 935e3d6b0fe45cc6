#pragma once
// The modem driver contract and detection: which kind of modem answers behind a gateway, one driver
// object per gateway address, kept for the life of the process.

#include "core/asio.hpp"
#include "core/error.hpp"

#include <memory>
#include <string>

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

// The driver for the modem behind `gatewayIP` (dotted text), or "not found drivers". Results are kept
// per gateway for the life of the process.
awaitable<Result<std::shared_ptr<Driver>>> PickDriver(std::string gatewayIP);

}  // namespace korvane::drivers
