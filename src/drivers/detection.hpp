#pragma once
// Detection: which kind of modem answers behind a gateway, one driver object per gateway address. The
// service has one detection for the whole process (GetDriverDetection); every detection keeps what it
// found for its own life.

#include "core/async_mutex.hpp"
#include "drivers/driver.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvane::drivers {

// Every kind of driver, in the order detection probes them: NewHuaweiLTEDriver, then NewOlaxU80Driver. A
// Huawei modem answers the first probe, so it never sees the OLAX login.
std::vector<DriverFactory> SupportedDrivers();

class Detection {
 public:
  // Probes gateways with `supportedDrivers`, in their order, looking for the web interface on `webPort`
  // of the gateway address.
  Detection(std::vector<DriverFactory> supportedDrivers, uint16_t webPort);
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  // The driver for the modem behind `gatewayIP` (dotted text), or "not found drivers". The first call
  // for a gateway probes it; its outcome, a driver or the flag that none answers, is kept for good.
  awaitable<Result<std::shared_ptr<Driver>>> PickDriver(std::string gatewayIP);

 private:
  const std::vector<DriverFactory> supportedDrivers;
  const uint16_t webPort;
  // Both tables are touched only while `mt` is held. `mt` stays held across the probes, so two first
  // calls for one gateway probe it once and the second takes the first one's outcome.
  AsyncMutex mt;
  std::map<std::string, std::shared_ptr<Driver>> drivers;
  std::set<std::string> unsupportedDevices;
};

// The process-wide detection: every supported driver, the modems' web interfaces on port 80. Created on
// first use and never destroyed.
Detection& GetDriverDetection();

// GetDriverDetection().PickDriver(gatewayIP).
awaitable<Result<std::shared_ptr<Driver>>> PickDriver(std::string gatewayIP);

// Whether a TCP connection to `host` on `port` opens within 500 milliseconds; it is closed at once.
awaitable<bool> checkPortOpen(std::string host, uint16_t port);

}  // namespace korvane::drivers
