/*
 * Joins the platform's interfaces, addresses and gateway records into the devices that can carry
 * proxy traffic. GetNetworkDevices does this and, along the way, stores a record per address in
 * two maps guarded by mu_. The lookups by local address read those maps without querying the
 * platform, so they find nothing until an enumeration has run.
 */
#include "net/network_hw_driver.hpp"

namespace korvane::net {
namespace {

constexpr std::string_view kNoAddress = "0.0.0.0";

Error notFoundGateway() { return Error("not found gateway address"); }

}  // namespace

Result<Address> networkHWDriver::getGatewayByInterface(int32_t id) {
  auto records = platform_.adapterRecords();
  if (!records) return records.error();
  for (const auto& rec : *records) {
    if (rec.index != id) continue;
    if (rec.gateway == kNoAddress || rec.ipAddress == kNoAddress) return notFoundGateway();
    return Address::parse(rec.gateway);
  }
  return notFoundGateway();
}

Result<std::vector<NetworkDevice>> networkHWDriver::GetNetworkDevices() {
  auto ifaces = platform_.interfaces();
  if (!ifaces) return ifaces.error();

  std::vector<NetworkDevice> devices;
  for (const auto& iface : *ifaces) {
    auto addresses = platform_.interfaceAddresses(iface);
    // Fails the whole enumeration, unlike a missing gateway below; records already stored for
    // earlier interfaces stay in the maps.
    if (!addresses) return addresses.error();
    // An interface without an IPv4 gateway or address cannot carry proxy traffic; it is simply not a
    // device, whatever the reason the lookup failed.
    auto gateway = getGatewayByInterface(iface.index);
    if (!gateway) continue;

    NetworkDevice device{.ID = iface.index,
                         .Name = iface.name,
                         .HardwareAddress = iface.hardwareAddress,
                         .LocalIPs = {},
                         .Gateway = *gateway};
    const LocalIPRecord record{.DeviceID = iface.index, .Gateway = *gateway, .Interface = iface.name};
    for (const auto& ip : *addresses) {
      {
        // Locked per address, so platform calls run without the mutex and both maps change
        // together for one address.
        std::lock_guard lock(mu_);
        recordsByAdapter_[{iface.index, ip.String()}] = record;
        gatewayMapByLocalIp[ip.String()] = record;
      }
      device.LocalIPs.push_back(ip);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::pair<Address, bool> networkHWDriver::GetGatewayByLocalIP(const Address& localIP) {
  auto record = GetLocalIPRecord(localIP, 0);
  if (!record) return {Address{}, false};
  return {record->Gateway, true};
}

std::optional<LocalIPRecord> networkHWDriver::GetLocalIPRecord(const Address& localIP, int32_t deviceID) {
  std::lock_guard lock(mu_);
  if (deviceID == 0) {
    auto it = gatewayMapByLocalIp.find(localIP.String());
    if (it == gatewayMapByLocalIp.end()) return std::nullopt;
    return it->second;
  }
  auto it = recordsByAdapter_.find({deviceID, localIP.String()});
  if (it == recordsByAdapter_.end()) return std::nullopt;
  return it->second;
}

INetworkHWDriver& GetNetworkHWDriver() {
  // Constructed once, on the first call, so callers share the same maps.
  static networkHWDriver driver(systemPlatform());
  return driver;
}

}  // namespace korvane::net
