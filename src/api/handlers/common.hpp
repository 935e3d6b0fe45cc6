#pragma once
// Steps the listing and reset handlers share.

#include "api/message.hpp"
#include "core/address.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

// Logs `what` with the error, then answers 500 with the error's text.
void answerFailure(Response& w, std::string_view what, const Error& error);

// The adapters now; nothing once a failure to enumerate them has been answered (logged under `what`).
std::optional<std::vector<net::NetworkDevice>> networkDevicesOrAnswer(Response& w, std::string_view what);

// With a driver for the modem behind `gateway`: "<adapterName>/<modem name>", the modem name empty
// (and the failure logged) when the modem cannot tell it. Without a driver: nothing.
awaitable<std::optional<std::string>> nameWithDriver(const Address& gateway, const std::string& adapterName);

// Records the adapter's current internet-reaching local addresses, by position, in its running proxy
// ports. Measuring them also renews their public addresses.
awaitable<void> refreshProxyLocalIPs(const net::NetworkDevice& device);

}  // namespace korvane::api
