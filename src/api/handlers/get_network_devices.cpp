#include "api/dto/devices.hpp"
#include "api/handlers/common.hpp"
#include "api/handlers/handlers.hpp"
#include "api/response.hpp"
#include "net/ip_controller.hpp"

#include <algorithm>

namespace korvane::api {

awaitable<void> getNetworkDeviceHandler::ServeHTTP(Response& w, const Request&) {
  auto devices = networkDevicesOrAnswer(w, "Get network interface error");
  if (!devices) co_return;
  std::vector<dto::Device> result;
  for (const auto& device : *devices) {
    dto::Device entry{device.ID, device.Name, false, {}};
    for (const auto& localIP : device.LocalIPs) {
      Address publicIP = co_await net::GetIPController().GetPublicIP(localIP);
      if (!publicIP.empty()) entry.IPAddresses.push_back({localIP, publicIP});
    }
    // Looked up even without addresses, so the driver cache knows the modem by the next request.
    auto name = co_await nameWithDriver(device.Gateway, device.Name);
    if (name) {
      entry.Name = std::move(*name);
      entry.HasDriver = true;
    }
    if (!entry.IPAddresses.empty()) result.push_back(std::move(entry));
  }
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.Name > b.Name; });
  HTTPResponseData(w, 200, boost::json::value_from(result));
}

}  // namespace korvane::api
