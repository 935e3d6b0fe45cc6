#pragma once
// Steps the listing and reset handlers share.

#include "api/handlers/handlers.hpp"
#include "api/message.hpp"
#include "core/address.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"
#include "drivers/driver.hpp"
#include "net/types.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

// Logs `what` with the error, then answers 500 with the error's text.
void answerFailure(Response& w, std::string_view what, const Error& error);

// The adapters now; nothing once a failure to enumerate them has been answered (logged under `what`).
std::optional<std::vector<net::NetworkDevice>> networkDevicesOrAnswer(Response& w, std::string_view what);

// One entry of a listing: the adapter whose modem it shows (none when no enumeration knows it) and the
// adapter name it is listed under.
struct ListedModem {
  std::optional<drivers::Adapter> adapter;
  std::string adapterName;
};

// For every entry, in order: with a driver for the modem behind its adapter, "<adapterName>/<modem
// name>", the modem name empty (and the failure logged) when the modem cannot tell it; without one,
// nothing. The entries are looked up side by side, so one silent modem costs the listing one request
// limit, not one per modem; a modem under detection is waited for at most a couple of seconds.
awaitable<std::vector<std::optional<std::string>>> namesWithDrivers(std::vector<ListedModem> entries);

// Resets the modem behind the adapter through its driver and counts the rotation, under the adapter's
// name, for the metrics page: "acknowledged" when the modem took the reset, "failed" when it did not.
awaitable<Status> resetModem(drivers::Driver& driver, const net::NetworkDevice& device);

// The adapter a reset or rotation names: "device_id" when above 0, else the adapter of the proxy port
// "proxy_port"; none when that names no current adapter.
std::optional<net::NetworkDevice> targetDevice(const ResetIPRequest& req, const std::vector<net::NetworkDevice>& devices);

// The modem a reset or rotation request names, with its driver and the adapters it was found among.
struct RequestedModem {
  std::vector<net::NetworkDevice> devices;
  net::NetworkDevice target;
  std::shared_ptr<drivers::Driver> driver;
};

// Binds a reset or rotation request and finds its modem and the modem's driver; nothing once a request
// that names no modem with a driver has been answered.
awaitable<std::optional<RequestedModem>> requestedModemOrAnswer(Response& w, const Request& r);

// A rotation or reset asked for inside the modem's cooldown (rotation.hpp): 429 with Retry-After and
// the seconds to wait.
void answerCooldown(Response& w, std::chrono::seconds wait);

// Records the adapter's current internet-reaching local addresses, by position, in its running proxy
// ports. Measuring them also renews their public addresses.
awaitable<void> refreshProxyLocalIPs(const net::NetworkDevice& device);

}  // namespace korvane::api
