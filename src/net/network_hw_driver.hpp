#pragma once
// Adapter discovery: which adapters can carry proxy traffic, and the gateway (and interface) behind
// every local address seen so far. The logic is platform-neutral; the operating-system calls live in
// platform_linux.cpp (platform.hpp).
//
// A local address alone does not name an adapter: every HiLink stick hands the PC 192.168.8.100 behind
// the gateway 192.168.8.1, so two adapters may carry the same address. What an enumeration learns is
// therefore recorded per adapter and address; the lookups by address alone answer for the adapter
// the latest enumeration saw with it.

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

// What an enumeration recorded for a local address of one adapter.
struct LocalIPRecord {
  int32_t DeviceID = 0;
  Address Gateway;
  // The interface that carries the address: outbound sockets are bound to it on Linux.
  std::string Interface;
};

class INetworkHWDriver {
 public:
  virtual ~INetworkHWDriver() = default;
  // The gateway recorded for the local address by the latest enumeration that saw it on any adapter;
  // found = false when none has.
  virtual std::pair<Address, bool> GetGatewayByLocalIP(const Address& localIP) = 0;
  virtual Result<std::vector<NetworkDevice>> GetNetworkDevices() = 0;
  // The record of the local address on adapter `deviceID` from the latest enumeration that saw it there;
  // with deviceID 0, from the latest one that saw it on any adapter.
  virtual std::optional<LocalIPRecord> GetLocalIPRecord(const Address& localIP, int32_t deviceID) = 0;
};

// The enumerator over one platform's tables. The process uses the one over the running system
// (GetNetworkHWDriver); tests build their own over a fake platform.
class networkHWDriver final : public INetworkHWDriver {
 public:
  explicit networkHWDriver(Platform& platform) : platform_(platform) {}

  std::pair<Address, bool> GetGatewayByLocalIP(const Address& localIP) override;
  Result<std::vector<NetworkDevice>> GetNetworkDevices() override;
  std::optional<LocalIPRecord> GetLocalIPRecord(const Address& localIP, int32_t deviceID) override;

  // The first IPv4 default gateway of the interface, in 16-byte form (empty when its text is not an
  // address), or "not found gateway address" when the interface has no gateway or no IPv4 address.
  Result<Address> getGatewayByInterface(int32_t id);

 private:
  Platform& platform_;
  std::mutex mu_;
  // Both maps only grow: an address that has gone keeps its last record. Keyed by the adapter and the
  // canonical text of the address...
  std::map<std::pair<int32_t, std::string>, LocalIPRecord> recordsByAdapter_;
  // ...and by the text alone, for the adapter that carried it last.
  std::map<std::string, LocalIPRecord> gatewayMapByLocalIp;
};

// The process-wide enumerator.
INetworkHWDriver& GetNetworkHWDriver();

}  // namespace korvane::net
