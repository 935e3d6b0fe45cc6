#pragma once
// What the request handlers of one proxy port know about it.

#include "core/address.hpp"
#include "proxy/manager.hpp"
#include "proxy/port_limits.hpp"

#include <cstdint>
#include <memory>

namespace korvane::proxy {

struct PortContext {
  // The registry the port is recorded in; held, so it outlives every connection of the port.
  std::shared_ptr<manager> registry;
  int32_t deviceID = 0;
  int32_t localIpIndex = 0;
  // The address the port was opened with.
  Address openedWith;
  PortLimits limits;

  // The address outbound connections leave from now: the registry entry's, read afresh on every call so a
  // recorded address change applies to the next request. While the entry is gone (its HTTP side was
  // stopped) connections still being served keep the address the port was opened with, never none.
  Address currentLocalIP() const {
    instance entry = registry->GetProxyInstance(deviceID, localIpIndex);
    return entry.IsRunning ? entry.LocalIP : openedWith;
  }
};

}  // namespace korvane::proxy
