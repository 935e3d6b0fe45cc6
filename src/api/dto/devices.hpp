#pragma once
// The device listing's records as the API writes them.

#include "net/types.hpp"

#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::net {

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const DeviceIPAddress& a) {
  v = {{"local", a.Local.String()}, {"public", a.Public.String()}};
}

}  // namespace korvane::net

namespace korvane::api::dto {

// One adapter with at least one local address whose public address is known.
struct Device {
  int32_t ID = 0;
  std::string Name;  // the adapter's name, or "<adapter>/<modem name>" when a driver drives it
  bool HasDriver = false;
  std::vector<net::DeviceIPAddress> IPAddresses;
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const Device& d) {
  v = {{"id", d.ID},
       {"name", d.Name},
       {"has_driver", d.HasDriver},
       {"ip_addresses", boost::json::value_from(d.IPAddresses)}};
}

}  // namespace korvane::api::dto
