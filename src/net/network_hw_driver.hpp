#pragma once
// Adapter discovery: which adapters can carry proxy traffic, and the gateway (and interface) behind
// every local address seen so far. The logic is platform-neutral; the operating-system calls live in
// platform_linux.cpp (platform.hpp).

#include "core/error.hpp"
#include "net/types.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::net {

class INetworkHWDriver {
 public:
  virtual ~INetworkHWDriver() = default;
  // The gateway recorded for the local address by the latest enumeration that saw it; found = false
  // when none has.
  virtual std::pair<Address, bool> GetGatewayByLocalIP(const Address& localIP) = 0;
  virtual Result<std::vector<NetworkDevice>> GetNetworkDevices() = 0;
  // The name of the interface that carried the local address at the latest enumeration that saw it
  // (used to bind outbound sockets to that interface on Linux).
  virtual std::optional<std::string> GetInterfaceByLocalIP(const Address& localIP) = 0;
};

// The process-wide enumerator.
INetworkHWDriver& GetNetworkHWDriver();

}  // namespace korvane::net
