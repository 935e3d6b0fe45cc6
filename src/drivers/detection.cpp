#include "drivers/detection.hpp"

#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "drivers/driver_base.hpp"
#include "drivers/huawei_lte.hpp"
#include "drivers/olax_u80.hpp"
#include "net/netutils.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace korvane::drivers {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr uint16_t kWebPort = 80;
constexpr auto kPortCheckLimit = 500ms;

Error notFoundDrivers() { return Error("not found drivers"); }

awaitable<bool> connects(http::DialFunc dial, std::string host, uint16_t port) {
  if (dial) {
    auto socket = co_await dial("tcp", joinHostPort(host, std::to_string(port)));
    co_return socket.ok();
  }
  auto ex = co_await asio::this_coro::executor;
  decltype(use_nothrow)::as_default_on_t<tcp::resolver> resolver(ex);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port));
  if (resolveError) co_return false;
  TcpSocket socket(ex);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints);
  co_return !ec;
}

std::string endpointFor(const std::string& gatewayIP, uint16_t port) {
  std::string endpoint = "http://" + gatewayIP;
  if (port != kWebPort) endpoint += ":" + std::to_string(port);
  return endpoint;
}

}  // namespace

// One adapter's detection state. The fields are touched under `mu` only, never across a probe; the
// probe itself runs once at a time through `probing`.
struct Detection::Slot {
  std::mutex mu;
  std::shared_ptr<Driver> driver;  // found: kept for good
  int failedProbes = 0;
  Clock::time_point nextProbe{};  // while no driver: no probe before this
  SharedCall<std::shared_ptr<Driver>> probing;

  // The answer when no probe is needed: the driver found, or "not found drivers" while the next probe
  // is not due. Nothing when the adapter is to be probed now.
  std::optional<Result<std::shared_ptr<Driver>>> fromMemory() {
    std::lock_guard lock(mu);
    if (driver) return Result<std::shared_ptr<Driver>>(driver);
    if (failedProbes > 0 && Clock::now() < nextProbe) return Result<std::shared_ptr<Driver>>(notFoundDrivers());
    return std::nullopt;
  }
};

struct Detection::Found {
  std::shared_ptr<Driver> driver;
  std::string name;
};

std::vector<DriverFactory> SupportedDrivers() { return {NewHuaweiLTEDriver, NewOlaxU80Driver}; }

std::chrono::milliseconds retryDelay(int failedProbes, std::chrono::milliseconds first,
                                     std::chrono::milliseconds longest) {
  auto delay = first;
  for (int i = 1; i < failedProbes && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

awaitable<bool> checkPortOpen(http::DialFunc dial, std::string host, uint16_t port) {
  auto outcome = co_await (connects(std::move(dial), std::move(host), port) || sleepFor(kPortCheckLimit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

Detection::Detection(Options options) : options_(std::make_shared<const Options>(std::move(options))) {}

std::shared_ptr<Detection::Slot> Detection::slotOf(const Adapter& adapter) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[adapter];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

awaitable<Result<std::shared_ptr<Driver>>> Detection::PickDriver(Adapter adapter,
                                                                 std::optional<Clock::duration> wait) {
  std::shared_ptr<Slot> slot = slotOf(adapter);
  if (auto known = slot->fromMemory()) co_return std::move(*known);
  // The probe holds what it needs, so it goes on whoever stops waiting for it. (Made before the co_await:
  // GCC 12 mishandles a lambda temporary inside one.)
  SharedCall<std::shared_ptr<Driver>>::Operation detection = [options = options_, slot, adapter] {
    return detect(options, slot, adapter);
  };
  auto outcome = co_await slot->probing.join(std::move(detection), wait);
  if (!outcome) co_return notFoundDrivers();
  co_return std::move(*outcome);
}

awaitable<Result<std::shared_ptr<Driver>>> Detection::detect(std::shared_ptr<const Options> options,
                                                             std::shared_ptr<Slot> slot, Adapter adapter) {
  // A probe that ended just before this one was asked for has settled the question.
  if (auto known = slot->fromMemory()) co_return std::move(*known);
  std::optional<Found> found = co_await probe(*options, adapter);
  int failedBefore = 0;
  {
    std::lock_guard lock(slot->mu);
    failedBefore = slot->failedProbes;
    if (found) {
      slot->driver = found->driver;
    } else {
      ++slot->failedProbes;
      slot->nextProbe = Clock::now() + retryDelay(slot->failedProbes, options->firstRetry, options->longestRetry);
    }
  }
  if (!found) co_return notFoundDrivers();
  if (failedBefore > 0) {
    log::Println("driver found for", adapter, "after", failedBefore, "probes that found none:", found->name);
  }
  co_return found->driver;
}

awaitable<std::optional<Detection::Found>> Detection::probe(const Options& options, const Adapter& adapter) {
  http::DialFunc dial;
  if (options.dialFor) dial = options.dialFor(adapter);
  bool open = co_await checkPortOpen(dial, adapter.Gateway, options.webPort);
  if (!open) co_return std::nullopt;
  const std::string endpoint = endpointFor(adapter.Gateway, options.webPort);
  for (DriverFactory factory : options.supportedDrivers) {
    std::shared_ptr<Driver> driver = factory(NewModemClient(dial));
    driver->SetEndpoint(endpoint);
    auto name = co_await driver->GetDeviceName();
    if (name.ok()) co_return Found{std::move(driver), std::move(*name)};
    // Not this kind of modem: the next kind is tried, quietly. A modem that ran into a limit is one that
    // hangs or floods; that is worth a line.
    if (hitLimit(name.error())) log::Println("modem probe of", adapter, "error", name.error());
  }
  co_return std::nullopt;
}

Detection& GetDriverDetection() {
  static auto* detection = new Detection(Detection::Options{
      .supportedDrivers = SupportedDrivers(),
      .webPort = kWebPort,
      .dialFor = [](const Adapter& adapter) { return net::DialThroughInterface(adapter.Interface); },
      .firstRetry = GetSettings().driverProbeRetry,
      .longestRetry = GetSettings().driverProbeRetryLongest,
  });
  return *detection;
}

awaitable<Result<std::shared_ptr<Driver>>> PickDriver(Adapter adapter,
                                                      std::optional<Detection::Clock::duration> wait) {
  return GetDriverDetection().PickDriver(std::move(adapter), wait);
}

Adapter AdapterOf(const net::NetworkDevice& device) {
  return Adapter{.ID = device.ID, .Interface = device.Name, .Gateway = device.Gateway.String()};
}

}  // namespace korvane::drivers
