#pragma once
// The public address seen through every local address, probed through the echo service from that
// address and remembered; a renewal task re-probes every remembered address every 60 seconds.

#include "core/address.hpp"
#include "core/asio.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::net {

class IPController {
 public:
  static constexpr std::chrono::seconds kRenewalPeriod{60};

  // The remembered public address (possibly empty after a failed probe); probes only when none is
  // remembered.
  awaitable<Address> GetPublicIP(Address localIP);
  // Probes now, remembers the result (empty on failure) and returns it.
  awaitable<Address> RenewPublic(Address localIP);
  // One probe: the echo service's answer in 16-byte form, or the empty address.
  awaitable<Address> getCurrentOutboundIP(Address localIP);

  // The local addresses remembered so far (the renewal task's work list).
  std::vector<Address> rememberedLocalIPs();

  // Every `period`, the first time one period after the call, re-probes every remembered address one
  // after the other. A pass that overruns the period is followed by the next one at once; missed
  // periods are not made up. Runs until cancelled.
  awaitable<void> renewalLoop(std::chrono::steady_clock::duration period);

 private:
  std::mutex mu_;
  std::map<std::string, Address> mCache;
};

// The process-wide controller; the first call creates it and starts its renewal task on ioContext().
IPController& GetIPController();

}  // namespace korvane::net
