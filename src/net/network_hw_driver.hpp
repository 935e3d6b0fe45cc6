#pragma once
// Adapter discovery: which adapters can carry proxy traffic, and the gateway (and interface) behind
// every local address seen so far. The logic is platform-neutral; the operating-system calls live in
// platform_linux.cpp (platform.hpp).

#include "core/error.hpp"
#include "net/platform.hpp"
#include "net/types.hpp"

#include <map>
#include <mutex>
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

// The enumerator over one platform's tables. The process uses the one over the running system
// (GetNetworkHWDriver); tests build their own over a fake platform.
class networkHWDriver final : public INetworkHWDriver {
 public:
  explicit networkHWDriver(Platform& platform) : platform_(platform) {}

  std::pair<Address, bool> GetGatewayByLocalIP(const Address& localIP) override;
  Result<std::vector<NetworkDevice>> GetNetworkDevices() override;
  std::optional<std::string> GetInterfaceByLocalIP(const Address& localIP) override;

  // The first IPv4 default gateway of the interface, in 16-byte form (empty when its text is not an
  // address), or "not found gateway address" when the interface has no gateway or no IPv4 address.
  Result<Address> getGatewayByInterface(int32_t id);

 private:
  struct Seen {
    Address gateway;
    std::string interfaceName;
  };

  Platform& platform_;
  std::mutex mu_;
  // Keyed by the canonical text of every local address any enumeration has seen; entries are only
  // added or replaced, so an address that has gone keeps its last gateway.
  std::map<std::string, Seen> gatewayMapByLocalIp;
};

// The process-wide enumerator.
INetworkHWDriver& GetNetworkHWDriver();

}  // namespace korvane::net
