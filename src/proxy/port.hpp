#pragma once
// What the request handlers of one proxy port know about it.

#include "core/address.hpp"
#include "core/config.hpp"
#include "core/metrics.hpp"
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
  // The port's number, which its access settings and its counters are kept under.
  uint32_t number = 0;
  // The port's counters; they live as long as the process.
  metrics::PortCounters* counters = nullptr;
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

  // Who may use the port now. Read afresh for every connection and request, so a reloaded configuration
  // applies from the next one on; the configuration it was taken from lives as long as the result.
  std::shared_ptr<const PortAccess> currentAccess() const {
    std::shared_ptr<const Config> config = GetLiveConfig().load();
    const PortAccess& access = config->accessFor(number);
    return {std::move(config), &access};
  }
};

}  // namespace korvane::proxy
