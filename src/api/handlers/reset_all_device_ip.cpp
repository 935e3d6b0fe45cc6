/*
 * Resets every adapter that has a driver, each in its own task, and answers once all tasks have
 * ended. A task picks the driver, checks the cooldown, resets the modem, notes the reset and then
 * refreshes that adapter's proxy ports. Tasks report problems only to the log.
 */
#include "api/handlers/common.hpp"
#include "api/handlers/handlers.hpp"
#include "api/response.hpp"
#include "api/rotation.hpp"
#include "core/log.hpp"
#include "drivers/detection.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace korvane::api {

namespace {

awaitable<void> resetDevice(net::NetworkDevice device) {
  auto driver = co_await drivers::PickDriver(drivers::AdapterOf(device));
  if (!driver) co_return;
  // A modem still in its cooldown is skipped, so one recent reset does not hold back the other
  // modems.
  if (auto wait = GetRotations().cooldownLeft(device.ID); wait.count() > 0) {
    log::Println("Reset device ip for device", device.Name, "error", "the modem was rotated too recently: wait",
                 wait.count(), "s");
    co_return;
  }
  Status reset = co_await resetModem(**driver, device);
  if (!reset) {
    log::Println("Reset device ip for device", device.Name, "error", reset.error());
    co_return;
  }
  // Noted only once the modem has taken the reset; a failed one returns above and leaves no note.
  GetRotations().noteReset(device);
  co_await refreshProxyLocalIPs(device);
}

}  // namespace

awaitable<void> resetAllDeviceIPHandler::ServeHTTP(Response& w, const Request&) {
  auto devices = networkDevicesOrAnswer(w, "Get network devices error");
  if (!devices) co_return;
  if (!devices->empty()) {
    // One task per modem so they reconnect at the same time; the answer waits for the slowest.
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, resetDevice({}), asio::deferred));
    std::vector<Op> tasks;
    for (const auto& device : *devices) tasks.push_back(asio::co_spawn(executor, resetDevice(device), asio::deferred));
    auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : failures) LogFailure{"Reset device ip"}(failure);
  }
  // This answer means that every task has ended, not that every modem was reset.
  HTTPResponseData(w, 200, nullptr);
}

}  // namespace korvane::api
