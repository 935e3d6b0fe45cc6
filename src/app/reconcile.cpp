#include "app/reconcile.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "drivers/detection.hpp"
#include "net/ip_controller.hpp"
#include "net/netutils.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

namespace korvane::app {
namespace {

// The pass has just measured the public address through every local address; the one of the first
// reachable address stands for the modem, and its age on /metrics counts from the pass that first saw it.
awaitable<void> notePublicAddress(const net::NetworkDevice& device, const Address& firstReachable) {
  Address publicIP = co_await net::GetIPController().GetPublicIP(firstReachable, device.ID);
  if (publicIP.empty()) co_return;
  metrics::GetMetrics().modem(device.Name).notePublicAddress(publicIP.String(), std::chrono::steady_clock::now());
}

}  // namespace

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
    if (!reachable.empty()) co_await notePublicAddress(device, reachable.front());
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
