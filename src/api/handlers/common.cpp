#include "api/handlers/common.hpp"

#include "api/response.hpp"
#include "core/log.hpp"
#include "drivers/detection.hpp"
#include "net/netutils.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

namespace korvane::api {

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

awaitable<std::optional<std::string>> nameWithDriver(const Address& gateway, const std::string& adapterName) {
  auto driver = co_await drivers::PickDriver(gateway.String());
  if (!driver) co_return std::nullopt;
  std::string name = adapterName + "/";
  auto deviceName = co_await (*driver)->GetDeviceName();
  if (deviceName) name += *deviceName;
  else log::Println("Get device name error", deviceName.error());
  co_return name;
}

awaitable<void> refreshProxyLocalIPs(const net::NetworkDevice& device) {
  auto localIPs = co_await net::GetLocalIpsHasInternetConn(device);
  auto& registry = proxy::Manager();
  for (size_t i = 0; i < localIPs.size(); ++i) {
    auto index = static_cast<int32_t>(i);
    // Ports not running are left to the reconciliation pass, which starts them.
    if (registry.GetProxyInstance(device.ID, index).IsRunning) registry.SetProxyLocalIP(device.ID, index, localIPs[i]);
  }
}

}  // namespace korvane::api
