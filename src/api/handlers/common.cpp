/*
 * Carries the steps that the listing, reset and rotation handlers have in common. A reset or
 * rotation request passes through requestedModemOrAnswer, which binds it, enumerates the adapters,
 * finds the target and then its driver, and writes the error answer itself where a step fails, so
 * a caller that gets nothing back must return without answering again. After a reset,
 * refreshProxyLocalIPs carries the adapter's addresses into the proxy registry. The listings use
 * namesWithDrivers, which looks modems up in parallel and returns the names by position.
 */
#include "api/handlers/common.hpp"

#include "api/response.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "drivers/detection.hpp"
#include "net/netutils.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace korvane::api {
namespace {

using namespace std::chrono_literals;

// A modem answers a probe in well under a second; one still being probed after this is slow or silent,
// and the listing answers without its driver rather than wait for it. The probe goes on, and the next
// listing shows what it found.
constexpr auto kDetectionWait = 2s;

// A present result tells the caller that a driver was found, even if the modem could not give its
// name: adapterName "eth1" then yields "eth1/". Nothing comes back when the entry has no adapter
// or no driver was picked in time.
awaitable<std::optional<std::string>> nameWithDriver(ListedModem entry) {
  if (!entry.adapter) co_return std::nullopt;
  auto driver = co_await drivers::PickDriver(*entry.adapter, kDetectionWait);
  if (!driver) co_return std::nullopt;
  std::string name = entry.adapterName + "/";
  auto deviceName = co_await (*driver)->GetDeviceName();
  if (deviceName) name += *deviceName;
  else log::Println("Get device name error", deviceName.error());
  co_return name;
}

}  // namespace

void answerFailure(Response& w, std::string_view what, const Error& error) {
  log::Println(what, error);
  HTTPResponseError(w, 500, error.text());
}

std::optional<std::vector<net::NetworkDevice>> networkDevicesOrAnswer(Response& w, std::string_view what) {
  auto devices = net::GetNetworkHWDriver().GetNetworkDevices();
  if (!devices) {
    answerFailure(w, what, devices.error());
    return std::nullopt;
  }
  return std::move(*devices);
}

awaitable<std::vector<std::optional<std::string>>> namesWithDrivers(std::vector<ListedModem> entries) {
  // Answered here so that a parallel group is never built from an empty range.
  if (entries.empty()) co_return std::vector<std::optional<std::string>>{};
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, nameWithDriver({}), asio::deferred));
  std::vector<Op> lookups;
  for (auto& entry : entries) lookups.push_back(asio::co_spawn(executor, nameWithDriver(std::move(entry)), asio::deferred));
  // names follows the order in which the lookups were added, not the order in which they ended, so
  // names[i] belongs to entries[i].
  auto [order, failures, names] = co_await asio::experimental::make_parallel_group(std::move(lookups))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // A lookup that threw leaves its name empty and does not stop the others, so the listing shows
  // that entry as one without a driver.
  for (const auto& failure : failures) LogFailure{"modem name"}(failure);
  co_return std::move(names);
}

awaitable<Status> resetModem(drivers::Driver& driver, const net::NetworkDevice& device) {
  Status reset = co_await driver.ResetIP();
  using metrics::RotationOutcome;
  // Reached only when ResetIP returns a status; an exception from it passes by without being
  // counted.
  metrics::GetMetrics().modem(device.Name).countRotation(reset ? RotationOutcome::Acknowledged : RotationOutcome::Failed);
  co_return reset;
}

std::optional<net::NetworkDevice> targetDevice(const ResetIPRequest& req, const std::vector<net::NetworkDevice>& devices) {
  int32_t deviceID = req.DeviceID;
  // A device named directly wins over a proxy port.
  if (deviceID <= 0 && req.ProxyPort != 0) {
    // With device_id 0 and proxy_port 20001, an instance on port 20001 with DeviceID 3 makes the
    // target adapter 3. If no port matches, deviceID stays at 0 or below and the next check
    // returns nothing. A positive device_id that matches no adapter does not fall back to the
    // port.
    for (const auto& instance : proxy::Manager().GetProxyInstances()) {
      if (instance.Port == req.ProxyPort) deviceID = instance.DeviceID;
    }
  }
  if (deviceID <= 0) return std::nullopt;
  for (const auto& device : devices)
    if (device.ID == deviceID) return device;
  return std::nullopt;
}

awaitable<std::optional<RequestedModem>> requestedModemOrAnswer(Response& w, const Request& r) {
  ResetIPRequest req;
  Status bound = co_await BindingRequest(r, req);
  if (!bound) {
    answerFailure(w, "Cannot binding request payload", bound.error());
    co_return std::nullopt;
  }
  auto devices = networkDevicesOrAnswer(w, "Get network devices error");
  if (!devices) co_return std::nullopt;
  // The target is a copy, which is why the device list can be moved into the result further down
  // without disturbing it.
  auto target = targetDevice(req, *devices);
  if (!target) {
    HTTPResponseError(w, 400, "invalid network device");
    co_return std::nullopt;
  }
  // The listings' time limit is not passed here: they can show a modem without its driver, but a
  // reset cannot go ahead without one.
  auto driver = co_await drivers::PickDriver(drivers::AdapterOf(*target));
  if (!driver) {
    HTTPResponseError(w, 500, "not found driver");
    co_return std::nullopt;
  }
  co_return RequestedModem{std::move(*devices), std::move(*target), std::move(*driver)};
}

void answerCooldown(Response& w, std::chrono::seconds wait) {
  w.header.set("Retry-After", std::to_string(wait.count()));
  HTTPResponseError(w, 429, "the modem was rotated too recently: wait " + std::to_string(wait.count()) + " s");
}

awaitable<void> refreshProxyLocalIPs(const net::NetworkDevice& device) {
  auto localIPs = co_await net::GetLocalIpsHasInternetConn(device);
  auto& registry = proxy::Manager();
  // Position i in the measured list is also the port's index on the adapter. Two addresses touch
  // indexes 0 and 1; a port at index 2 keeps its recorded address, and an empty list changes
  // nothing.
  for (size_t i = 0; i < localIPs.size(); ++i) {
    auto index = static_cast<int32_t>(i);
    // Ports not running are left to the reconciliation pass, which starts them.
    if (registry.GetProxyInstance(device.ID, index).IsRunning) registry.SetProxyLocalIP(device.ID, index, localIPs[i]);
  }
}

}  // namespace korvane::api
