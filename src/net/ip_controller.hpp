#pragma once
// The public address seen through every local address, probed through the echo service from that
// address and remembered; a renewal task re-probes every remembered address every 60 seconds.
//
// An address is remembered per adapter: two modems may hand the PC the same address (every HiLink stick
// gives 192.168.8.100), and each one has its own public address. Adapter 0 stands for whichever adapter
// the latest enumeration saw with the address.

#include "core/address.hpp"
#include "core/asio.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::net {

class IPController {
 public:
  static constexpr std::chrono::seconds kRenewalPeriod{60};

  // The remembered public address (possibly empty after a failed probe); probes only when none is
  // remembered.
  awaitable<Address> GetPublicIP(Address localIP, int32_t deviceID = 0);
  // Probes now, remembers the result (empty on failure) and returns it.
  awaitable<Address> RenewPublic(Address localIP, int32_t deviceID = 0);
  // One probe through the adapter: the echo service's answer in 16-byte form, or the empty address.
  awaitable<Address> getCurrentOutboundIP(Address localIP, int32_t deviceID);

  // When the remembered public address was measured; none before the first probe.
  std::optional<std::chrono::system_clock::time_point> MeasuredAt(const Address& localIP, int32_t deviceID);

  // The local addresses remembered so far, each with its adapter (the renewal task's work list).
  std::vector<std::pair<int32_t, Address>> rememberedLocalIPs();

  // Every `period`, the first time one period after the call, re-probes every remembered address one
  // after the other. A pass that overruns the period is followed by the next one at once; missed
  // periods are not made up. Runs until cancelled.
  awaitable<void> renewalLoop(std::chrono::steady_clock::duration period);

 private:
  std::mutex mu_;
  // Keyed by the adapter and the canonical text of the local address.
  std::map<std::pair<int32_t, std::string>, Address> mCache;
  std::map<std::pair<int32_t, std::string>, std::chrono::system_clock::time_point> measuredAt_;
};

// The process-wide controller; the first call creates it and starts its renewal task on ioContext().
IPController& GetIPController();

}  // namespace korvane::net
