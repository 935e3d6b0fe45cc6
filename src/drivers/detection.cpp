#include "drivers/detection.hpp"

#include "drivers/huawei_lte.hpp"
#include "drivers/olax_u80.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvane::drivers {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr uint16_t kWebPort = 80;
constexpr auto kPortCheckLimit = 500ms;

awaitable<bool> connects(std::string host, uint16_t port) {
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

std::vector<DriverFactory> SupportedDrivers() { return {NewHuaweiLTEDriver, NewOlaxU80Driver}; }

awaitable<bool> checkPortOpen(std::string host, uint16_t port) {
  auto outcome = co_await (connects(std::move(host), port) || sleepFor(kPortCheckLimit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

Detection::Detection(std::vector<DriverFactory> supportedDrivers, uint16_t webPort)
    : supportedDrivers(std::move(supportedDrivers)), webPort(webPort) {}

awaitable<Result<std::shared_ptr<Driver>>> Detection::PickDriver(std::string gatewayIP) {
  auto guard = co_await mt.scoped();
  if (auto it = drivers.find(gatewayIP); it != drivers.end()) co_return it->second;

  if (!unsupportedDevices.contains(gatewayIP)) {
    bool open = co_await checkPortOpen(gatewayIP, webPort);
    if (open) {
      const std::string endpoint = endpointFor(gatewayIP, webPort);
      for (DriverFactory factory : supportedDrivers) {
        std::shared_ptr<Driver> driver = factory();
        driver->SetEndpoint(endpoint);
        auto name = co_await driver->GetDeviceName();
        if (name.ok()) {
          drivers.emplace(gatewayIP, driver);
          co_return driver;
        }
      }
    }
  }
  // Flagged for good: a modem that was not ready at the first look stays undriven until restart.
  unsupportedDevices.insert(gatewayIP);
  co_return Error("not found drivers");
}

Detection& GetDriverDetection() {
  static auto* detection = new Detection(SupportedDrivers(), kWebPort);
  return *detection;
}

awaitable<Result<std::shared_ptr<Driver>>> PickDriver(std::string gatewayIP) {
  return GetDriverDetection().PickDriver(std::move(gatewayIP));
}

}  // namespace korvane::drivers
