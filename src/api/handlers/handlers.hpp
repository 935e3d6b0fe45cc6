#pragma once
// The API's endpoint handlers. They keep no state: each request reads the process-wide adapter
// enumerator, IP controller, proxy registry and driver tables.

#include "api/binding.hpp"
#include "api/message.hpp"

#include <array>
#include <cstdint>

namespace korvane::api {

// GET "/api/v1/list-devices": adapters with known public addresses, by name descending.
class getNetworkDeviceHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

// GET "/api/v1/proxy-server": the proxy ports, by port ascending.
class getListProxyServerHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

// What a single reset names: an adapter, or else a proxy port of one. 0 (or less) means not given.
struct ResetIPRequest {
  int32_t DeviceID = 0;
  uint32_t ProxyPort = 0;

  std::array<BindField, 2> bindFields() {
    return {{{"device_id", "device_id", &DeviceID}, {"proxy_port", "proxy_port", &ProxyPort}}};
  }
};

// POST "/api/v1/reset-device-ip" and GET "/api/v1/reset-proxy-ip-app": resets one modem, then brings
// the running proxy ports of every adapter up to date with their local addresses.
class resetDeviceIPHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

// POST "/api/v1/reset-all-ip": resets every modem at once and answers when all have finished.
class resetAllDeviceIPHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

// GET "/metrics": the service's counters in the Prometheus text format.
class getMetricsHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

}  // namespace korvane::api
