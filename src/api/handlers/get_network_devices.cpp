/*
 * Lists the adapters together with the public address behind each of their local ones. Entries and
 * modem lookups are built in step and joined by index, so adapters without a public address can be
 * dropped only after the names are back.
 */
#include "api/dto/devices.hpp"
#include "api/handlers/common.hpp"
#include "api/handlers/handlers.hpp"
#include "api/response.hpp"
#include "drivers/detection.hpp"
#include "net/ip_controller.hpp"

#include <algorithm>

namespace korvane::api {

awaitable<void> getNetworkDeviceHandler::ServeHTTP(Response& w, const Request&) {
  auto devices = networkDevicesOrAnswer(w, "Get network interface error");
  if (!devices) co_return;
  std::vector<dto::Device> entries;
  std::vector<ListedModem> modems;
  for (const auto& device : *devices) {
    dto::Device entry{device.ID, device.Name, false, {}};
    for (const auto& localIP : device.LocalIPs) {
      Address publicIP = co_await net::GetIPController().GetPublicIP(localIP, device.ID);
      // A local address whose public address is unknown is left out of the entry rather than shown
      // half filled.
      if (!publicIP.empty()) entry.IPAddresses.push_back({localIP, publicIP});
    }
    entries.push_back(std::move(entry));
    modems.push_back({.adapter = drivers::AdapterOf(device), .adapterName = device.Name});
  }
  // Looked up even for adapters without addresses, so the driver is known by the next request.
  auto names = co_await namesWithDrivers(std::move(modems));
  std::vector<dto::Device> result;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (names[i]) {
      entries[i].Name = std::move(*names[i]);
      entries[i].HasDriver = true;
    }
    if (!entries[i].IPAddresses.empty()) result.push_back(std::move(entries[i]));
  }
  // Sorted on the final names, driver part included: "eth2/x" comes before "eth1/x".
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.Name > b.Name; });
  HTTPResponseData(w, 200, boost::json::value_from(result));
}

}  // namespace korvane::api
