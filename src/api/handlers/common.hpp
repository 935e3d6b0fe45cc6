#pragma once
// Steps the listing and reset handlers share.

#include "core/address.hpp"
#include "core/asio.hpp"
#include "net/types.hpp"

#include <optional>
#include <string>

namespace korvane::api {

// With a driver for the modem behind `gateway`: "<adapterName>/<modem name>", the modem name empty
// (and the failure logged) when the modem cannot tell it. Without a driver: nothing.
awaitable<std::optional<std::string>> nameWithDriver(const Address& gateway, const std::string& adapterName);

// Records the adapter's current internet-reaching local addresses, by position, in its running proxy
// ports. Measuring them also renews their public addresses.
awaitable<void> refreshProxyLocalIPs(const net::NetworkDevice& device);

}  // namespace korvane::api
