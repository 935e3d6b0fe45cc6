#include "drivers/driver.hpp"

#include "core/async_mutex.hpp"
#include "drivers/driver_testing.hpp"
#include "drivers/huawei_lte.hpp"
#include "drivers/olax_u80.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <mutex>
#include <set>

namespace korvane::drivers {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using Factory = std::shared_ptr<Driver> (*)();

// Probed in this order: a Huawei modem answers the first probe, so it never sees the OLAX login.
constexpr Factory supportedDrivers[] = {NewHuaweiLTEDriver, NewOlaxU80Driver};

constexpr uint16_t kWebPort = 80;
constexpr auto kPortCheckLimit = 500ms;

// Both tables are touched only while `mt` is held. `mt` stays held across the probes, so two first
// calls for one gateway probe it once and the second takes the first one's outcome.
struct Detection {
  AsyncMutex mt;
  std::map<std::string, std::shared_ptr<Driver>> drivers;
  std::set<std::string> unsupportedDevices;
};

Detection detection;

std::mutex webPortsMu;
std::map<std::string, uint16_t> webPorts;  // test overrides of kWebPort

uint16_t webPort(const std::string& gatewayIP) {
  std::lock_guard lock(webPortsMu);
  auto it = webPorts.find(gatewayIP);
  return it == webPorts.end() ? kWebPort : it->second;
}

awaitable<bool> connects(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  decltype(use_nothrow)::as_default_on_t<tcp::resolver> resolver(ex);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port));
  if (resolveError) co_return false;
  TcpSocket socket(ex);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints);
  co_return !ec;
}

// Whether a TCP connection to host:port opens within the limit; the connection is closed at once.
awaitable<bool> checkPortOpen(std::string host, uint16_t port) {
  auto outcome = co_await (connects(std::move(host), port) || sleepFor(kPortCheckLimit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

std::string endpointFor(const std::string& gatewayIP, uint16_t port) {
  std::string endpoint = "http://" + gatewayIP;
  if (port != kWebPort) endpoint += ":" + std::to_string(port);
  return endpoint;
}

}  // namespace

awaitable<Result<std::shared_ptr<Driver>>> PickDriver(std::string gatewayIP) {
  auto guard = co_await detection.mt.scoped();
  if (auto it = detection.drivers.find(gatewayIP); it != detection.drivers.end()) co_return it->second;

  if (!detection.unsupportedDevices.contains(gatewayIP)) {
    const uint16_t port = webPort(gatewayIP);
    bool open = co_await checkPortOpen(gatewayIP, port);
    if (open) {
      const std::string endpoint = endpointFor(gatewayIP, port);
      for (Factory factory : supportedDrivers) {
        std::shared_ptr<Driver> driver = factory();
        driver->SetEndpoint(endpoint);
        auto name = co_await driver->GetDeviceName();
        if (name.ok()) {
          detection.drivers.emplace(gatewayIP, driver);
          co_return driver;
        }
      }
    }
  }
  // Flagged for good: a modem that was not ready at the first look stays undriven until restart.
  detection.unsupportedDevices.insert(gatewayIP);
  co_return Error("not found drivers");
}

void resetDetectionForTest() {
  detection.drivers.clear();
  detection.unsupportedDevices.clear();
  std::lock_guard lock(webPortsMu);
  webPorts.clear();
}

void setWebPortForTest(const std::string& gatewayIP, uint16_t port) {
  std::lock_guard lock(webPortsMu);
  webPorts[gatewayIP] = port;
}

}  // namespace korvane::drivers
