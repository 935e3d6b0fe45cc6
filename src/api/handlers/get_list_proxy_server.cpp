#include "api/dto/proxy_server.hpp"
#include "api/handlers/common.hpp"
#include "api/handlers/handlers.hpp"
#include "api/response.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

#include <algorithm>

namespace korvane::api {

awaitable<void> getListProxyServerHandler::ServeHTTP(Response& w, const Request&) {
  std::vector<dto::ProxyServerResponse> result;
  for (const auto& instance : proxy::Manager().GetProxyInstances()) {
    dto::ProxyServerResponse entry{instance.Port, instance.DeviceName, instance.DeviceID, false, instance.IsRunning};
    auto [gateway, found] = net::GetNetworkHWDriver().GetGatewayByLocalIP(instance.LocalIP);
    if (found) {
      auto name = co_await nameWithDriver(gateway, instance.DeviceName);
      if (name) {
        entry.DeviceName = std::move(*name);
        entry.IsSupportResetIP = true;
      }
    }
    result.push_back(std::move(entry));
  }
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.Port < b.Port; });
  HTTPResponseData(w, 200, boost::json::value_from(result));
}

}  // namespace korvane::api
