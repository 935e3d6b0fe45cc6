/*
 * Answers the proxy listing from the registry's current instances. Two lists grow in step, one row
 * and one modem lookup per instance, and the names found are joined to the rows by index. Sorting
 * by port must therefore come after that join, or names would land on the wrong rows.
 */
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
  std::vector<ListedModem> modems;
  for (const auto& instance : proxy::Manager().GetProxyInstances()) {
    result.push_back({instance.Port, instance.DeviceName, instance.DeviceID, false, instance.IsRunning});
    // The modem is the one behind the adapter that carried the port's address, not whichever adapter
    // carries that address text last: every HiLink stick hands out 192.168.8.100.
    ListedModem modem{.adapter = std::nullopt, .adapterName = instance.DeviceName};
    // Without a record the adapter stays empty, so the lookup yields nothing and the row keeps its
    // recorded name and false for is_support_reset_ip.
    if (auto record = net::GetNetworkHWDriver().GetLocalIPRecord(instance.LocalIP, instance.DeviceID)) {
      modem.adapter =
          drivers::Adapter{.ID = instance.DeviceID, .Interface = record->Interface, .Gateway = record->Gateway.String()};
    }
    modems.push_back(std::move(modem));
  }
  auto names = co_await namesWithDrivers(std::move(modems));
  for (size_t i = 0; i < result.size(); ++i) {
    if (!names[i]) continue;
    result[i].DeviceName = std::move(*names[i]);
    result[i].IsSupportResetIP = true;
  }
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.Port < b.Port; });
  HTTPResponseData(w, 200, boost::json::value_from(result));
}

}  // namespace korvane::api
