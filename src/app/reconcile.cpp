#include "app/reconcile.hpp"

#include "core/log.hpp"
#include "drivers/detection.hpp"
#include "net/netutils.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

namespace korvane::app {

awaitable<void> healthCheckProxyServer() {
  auto devices = net::GetNetworkHWDriver().GetNetworkDevices();
  if (!devices) {
    log::Println("cannot get list network devices:", devices.error());
    co_return;
  }
  net::WarnOfAdaptersThatCannotBeToldApart(*devices);
  auto& registry = proxy::Manager();
  std::vector<proxy::AdapterIdentity> present;
  for (const net::NetworkDevice& device : *devices) present.push_back({device.Name, device.HardwareAddress});
  registry.notePresentAdapters(std::move(present));
  for (const net::NetworkDevice& device : *devices) {
    // Ports are not rebuilt from the addresses of a modem in the middle of a reset. A modem without a
    // driver yet cannot be in one: the pass starts its detection when one is due and goes on at once,
    // so a modem that hangs holds up neither the start nor the other adapters.
    auto driver = co_await drivers::PickDriver(drivers::AdapterOf(device), std::chrono::seconds(0));
    if (driver) co_await (*driver)->WaitingForUpdate();

    std::vector<Address> reachable = co_await net::GetLocalIpsHasInternetConn(device);
    for (int32_t index = 0; index < static_cast<int32_t>(reachable.size()); ++index) {
      const Address& localIP = reachable[index];
      if (registry.GetProxyInstance(device.ID, index).IsRunning) {
        registry.SetProxyLocalIP(device.ID, index, localIP);
      } else {
        registry.StartHTTPProxyServer(index, device.ID, localIP, device.Gateway, device.Name, device.HardwareAddress);
      }
    }
  }
}

}  // namespace korvane::app
