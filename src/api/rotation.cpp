#include "api/rotation.hpp"

#include "api/handlers/common.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "net/ip_controller.hpp"
#include "net/netutils.hpp"
#include "net/network_hw_driver.hpp"
#include "net/rotation_gate.hpp"

#include <cmath>

namespace korvane::api {
namespace {

using namespace std::chrono_literals;

// A modem takes a moment to drop its connection after it acknowledged a reset; asking at once could
// still find it online with its old address. Asked once a second from then on.
constexpr auto kOnlinePoll = 1s;

// The adapter as the enumeration shows it now: a redial may have given it other local addresses.
std::optional<net::NetworkDevice> deviceNow(int32_t deviceID) {
  auto devices = net::GetNetworkHWDriver().GetNetworkDevices();
  if (!devices) return std::nullopt;
  for (auto& device : *devices)
    if (device.ID == deviceID) return std::move(device);
  return std::nullopt;
}

// The public address through the adapter's first local address that reaches the internet, measured
// now; none when no address of the adapter reaches it.
awaitable<std::optional<std::string>> measurePublic(int32_t deviceID) {
  auto device = deviceNow(deviceID);
  if (!device) co_return std::nullopt;
  auto localIPs = co_await net::GetLocalIpsHasInternetConn(*device);
  if (localIPs.empty()) co_return std::nullopt;
  Address pub = co_await net::GetIPController().GetPublicIP(localIPs.front(), deviceID);
  if (pub.empty()) co_return std::nullopt;
  co_return pub.String();
}

// The modem's new public address once it says it is online again and the address can be measured;
// none when that has not happened within `limit`.
awaitable<std::optional<std::string>> waitBack(int32_t deviceID, drivers::Driver& driver,
                                               std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() + kOnlinePoll <= deadline) {
    co_await sleepFor(kOnlinePoll);
    auto online = co_await driver.IsOnline();
    if (!online || !*online) continue;
    if (auto pub = co_await measurePublic(deviceID)) co_return pub;
  }
  co_return std::nullopt;
}

std::string secondsText(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Resets until the address differs from the one before, at most 1 + extraAttempts times. Fills in
// the attempts and the new address; the error says why the modem has no new address.
awaitable<Status> resetUntilChanged(int32_t deviceID, drivers::Driver& driver, const RotationConfig& config,
                                    RotationResult& result) {
  const int attempts = 1 + std::max(config.extraAttempts, 0);
  for (result.attempts = 1; result.attempts <= attempts; ++result.attempts) {
    result.newIP.clear();  // what this attempt measured, nothing when it measured nothing
    Status reset = co_await driver.ResetIP();
    if (!reset) co_return Error("the modem refused the reset: " + reset.error().text(), reset.error());
    auto back = co_await waitBack(deviceID, driver, config.onlineWait);
    if (!back) co_return Error("the modem did not come back online within " + secondsText(config.onlineWait));
    result.newIP = *back;
    result.changed = result.newIP != result.oldIP;
    if (result.changed) co_return Status::Ok();
  }
  result.attempts = attempts;
  co_return Error("the public address stayed " + result.oldIP + " after " + std::to_string(attempts) +
                  (attempts == 1 ? " reset" : " resets"));
}

// The rotation with the adapter's gate closed: new connections through its ports wait meanwhile.
awaitable<Status> rotateBehindGate(const net::NetworkDevice& device, drivers::Driver& driver,
                                   const RotationConfig& config, RotationResult& result) {
  auto closed = co_await net::GetRotationGates().close(device.ID);
  Status outcome = co_await resetUntilChanged(device.ID, driver, config, result);
  // The ports take the adapter's local addresses as they are after the redial before the gate opens,
  // so the connections that waited leave from the right address.
  const net::NetworkDevice now = deviceNow(device.ID).value_or(device);
  co_await refreshProxyLocalIPs(now);
  co_return outcome;
}

// A rotation that measured an address after its last reset and still failed kept the old address.
metrics::RotationOutcome outcomeOf(const RotationResult& result) {
  if (result.changed) return metrics::RotationOutcome::Changed;
  if (!result.newIP.empty()) return metrics::RotationOutcome::Unchanged;
  return metrics::RotationOutcome::Failed;
}

}  // namespace

double roundedSeconds(std::chrono::milliseconds took) { return std::round(static_cast<double>(took.count()) / 100.0) / 10.0; }

std::shared_ptr<Rotations::Modem> Rotations::modemOf(int32_t deviceID) {
  std::lock_guard lock(mu_);
  auto& modem = modems_[deviceID];
  if (!modem) modem = std::make_shared<Modem>();
  return modem;
}

std::chrono::seconds Rotations::cooldownLeftLocked(const Modem& modem) const {
  const auto cooldown = GetLiveConfig().load()->rotation.cooldown;
  if (cooldown.count() <= 0 || !modem.lastEnd) return 0s;
  const auto ready = *modem.lastEnd + cooldown;
  const auto now = Clock::now();
  if (now >= ready) return 0s;
  // Rounded up: a client that waits the seconds it was told finds the modem ready.
  return std::chrono::ceil<std::chrono::seconds>(ready - now);
}

std::chrono::seconds Rotations::cooldownLeft(int32_t deviceID) {
  auto modem = modemOf(deviceID);
  std::lock_guard lock(mu_);
  return cooldownLeftLocked(*modem);
}

void Rotations::noteReset(const net::NetworkDevice& device) {
  auto modem = modemOf(device.ID);
  std::lock_guard lock(mu_);
  modem->lastEnd = Clock::now();
}

bool Rotations::running(int32_t deviceID) { return modemOf(deviceID)->run.running(); }

std::optional<LastRotation> Rotations::last(int32_t deviceID) {
  auto modem = modemOf(deviceID);
  std::lock_guard lock(mu_);
  return modem->last;
}

std::optional<Rotations::Clock::time_point> Rotations::lastEnd(int32_t deviceID) {
  auto modem = modemOf(deviceID);
  std::lock_guard lock(mu_);
  return modem->lastEnd;
}

awaitable<std::variant<CooldownLeft, Result<RotationResult>>> Rotations::Rotate(net::NetworkDevice device,
                                                                                std::shared_ptr<drivers::Driver> driver) {
  auto modem = modemOf(device.ID);
  // A rotation in progress is joined whatever the cooldown: it is the one the cooldown waits for.
  const auto left = [&] {
    std::lock_guard lock(mu_);
    return modem->run.running() ? 0s : cooldownLeftLocked(*modem);
  }();
  if (left.count() > 0) co_return CooldownLeft{left};
  // A named operation: GCC 12 destroys a lambda temporary of a co_await expression twice.
  SharedCall<RotationResult>::Operation operation = [this, device, driver] { return rotate(device, driver); };
  co_return co_await modem->run.join(std::move(operation));
}

awaitable<Result<RotationResult>> Rotations::rotate(net::NetworkDevice device, std::shared_ptr<drivers::Driver> driver) {
  const RotationConfig config = GetLiveConfig().load()->rotation;
  const auto start = Clock::now();
  RotationResult result;
  auto old = co_await measurePublic(device.ID);
  result.oldIP = old.value_or("");
  Status outcome = co_await rotateBehindGate(device, *driver, config, result);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::string error = outcome ? "" : outcome.error().text();
  record(device, result, error);
  if (!outcome) co_return outcome.error();
  co_return result;
}

void Rotations::record(const net::NetworkDevice& device, const RotationResult& result, const std::string& error) {
  metrics::GetMetrics().modem(device.Name).countRotation(outcomeOf(result));
  if (error.empty()) {
    log::Println("Rotated", device.Name, result.oldIP, "->", result.newIP, "after", result.attempts,
                 result.attempts == 1 ? "reset" : "resets", roundedSeconds(result.took), "s");
  } else {
    log::Println("Rotation of", device.Name, "error", error, "(" + result.oldIP, "->", result.newIP + ")");
  }
  auto modem = modemOf(device.ID);
  std::lock_guard lock(mu_);
  modem->last = LastRotation{.at = std::chrono::system_clock::now(), .result = result, .error = error};
  modem->lastEnd = Clock::now();
}

Rotations& GetRotations() {
  static Rotations rotations;
  return rotations;
}

}  // namespace korvane::api
