#pragma once
// The proxy listing's record as the API writes it.

#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>

namespace korvane::api::dto {

struct ProxyServerResponse {
  uint32_t Port = 0;
  std::string DeviceName;  // the recorded adapter name, or "<adapter>/<modem name>" with a driver
  int32_t DeviceID = 0;
  bool IsSupportResetIP = false;
  bool IsRunning = false;
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const ProxyServerResponse& p) {
  v = {{"port", p.Port},
       {"device_name", p.DeviceName},
       {"device_id", p.DeviceID},
       {"is_support_reset_ip", p.IsSupportResetIP},
       {"is_running", p.IsRunning}};
}

}  // namespace korvane::api::dto
