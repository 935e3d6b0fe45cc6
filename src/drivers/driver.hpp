#pragma once
// The modem driver contract: what every kind of modem's driver can do through the modem's web interface.

#include "core/asio.hpp"
#include "core/error.hpp"

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace korvane::http {
class Client;
}

namespace korvane::drivers {

// The adapter a modem sits behind. The modem answers on the adapter's gateway address, and every
// request to it leaves through the adapter's interface: modems that share a gateway address (every
// HiLink stick is 192.168.8.1) are told apart by their adapters alone. A driver belongs to one adapter.
struct Adapter {
  int32_t ID = 0;         // the interface index (the device ID of the API)
  std::string Interface;  // the interface's name; empty: requests go where the routing table sends them
  std::string Gateway;    // dotted text

  auto operator<=>(const Adapter&) const = default;
};

// "adapter usb1 gateway 192.168.8.1" ("gateway 192.168.8.1" without an interface), for log lines.
std::ostream& operator<<(std::ostream& out, const Adapter& adapter);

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
  // Whether the modem reports its mobile connection up. A modem acknowledges a reset before it has
  // dropped and redialled, so this is what tells a caller that the modem is back. Takes no lock.
  virtual awaitable<Result<bool>> IsOnline() = 0;
};

// Makes a new driver of one kind, not yet bound to an endpoint, whose requests go through `client` (the
// client of the adapter's modem, see NewModemClient).
using DriverFactory = std::shared_ptr<Driver> (*)(http::Client client);

}  // namespace korvane::drivers
