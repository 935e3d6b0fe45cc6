#pragma once
// Records shared by adapter discovery, reachability and the management API.

#include "core/address.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::net {

// One adapter with an IPv4 default gateway.
struct NetworkDevice {
  int32_t ID = 0;             // interface index
  std::string Name;           // interface name
  std::string HardwareAddress;  // "0c:5b:8f:27:9a:64", "" where the interface has none
  std::vector<Address> LocalIPs;  // every address of the interface, in the order reported
  Address Gateway;            // first IPv4 default gateway; empty when its text did not parse
};

// A local address with the public address last seen through it; JSON keys "local" and "public".
struct DeviceIPAddress {
  Address Local;
  Address Public;
};

}  // namespace korvane::net
