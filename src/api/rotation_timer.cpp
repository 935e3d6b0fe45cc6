#include "api/rotation_timer.hpp"

#include "api/rotation.hpp"
#include "core/log.hpp"
#include "drivers/detection.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

#include <algorithm>
#include <atomic>

namespace korvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = 2s;
// A modem whose driver is still being detected is looked at again at the next tick.
constexpr auto kDetectionWait = 2s;

// When the timer task started; the epoch until it does.
std::atomic<Clock::time_point> timerStart{Clock::time_point{}};

// When the modem's timer falls due; none without a timer.
std::optional<Clock::time_point> dueAt(const net::NetworkDevice& device) {
  const auto start = timerStart.load();
  if (start == Clock::time_point{}) return std::nullopt;
  const auto config = GetLiveConfig().load();
  const auto interval = timerIntervalFor(device, config->rotation);
  if (interval.count() <= 0) return std::nullopt;
  // The cooldown would refuse a rotation asked for sooner.
  const Clock::duration wait = std::max<Clock::duration>(interval, config->rotation.cooldown);
  const auto since = std::max(start, GetRotations().lastEnd(device.ID).value_or(start));
  return since + wait;
}

awaitable<void> timedRotation(net::NetworkDevice device) {
  auto driver = co_await drivers::PickDriver(drivers::AdapterOf(device), kDetectionWait);
  if (!driver) co_return;
  // The rotation logs how it ended.
  (void)co_await GetRotations().Rotate(std::move(device), std::move(*driver));
}

}  // namespace

std::chrono::minutes timerIntervalFor(const net::NetworkDevice& device, const RotationConfig& config) {
  std::optional<std::chrono::minutes> ports;
  for (const auto& instance : proxy::Manager().GetProxyInstances()) {
    if (instance.DeviceID != device.ID) continue;
    auto own = config.everyByPort.find(instance.Port);
    if (own == config.everyByPort.end() || own->second.count() <= 0) continue;
    ports = ports ? std::min(*ports, own->second) : own->second;
  }
  if (ports) return *ports;
  return config.everyForAdapter(device.Name, device.HardwareAddress);
}

std::optional<std::chrono::system_clock::time_point> nextTimedRotation(const net::NetworkDevice& device) {
  auto due = dueAt(device);
  if (!due) return std::nullopt;
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*due - Clock::now());
}

awaitable<void> RotationTimerLoop() {
  timerStart.store(Clock::now());
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    co_await sleepFor(kTick);
    auto devices = net::GetNetworkHWDriver().GetNetworkDevices();
    if (!devices) continue;  // the reconciliation pass logs enumeration failures
    const auto now = Clock::now();
    for (auto& device : *devices) {
      auto due = dueAt(device);
      if (!due || now < *due || GetRotations().running(device.ID)) continue;
      asio::co_spawn(executor, timedRotation(std::move(device)), LogFailure{"timed rotation"});
    }
  }
}

}  // namespace korvane::api
