#pragma once
// A network interface's hardware (link-layer) address as text: lower-case hex octets joined by colons,
// "0c:5b:8f:27:9a:64". It tells a modem apart across restarts and re-plugs together with the interface
// name: several modems of one model may share one hardware address, and a re-plugged modem may get
// another interface name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// The canonical text of the octets; "" when there are none or all are zero (loopback, tunnels and
// point-to-point links have no address of their own).
std::string formatHardwareAddress(std::span<const uint8_t> octets);

// Text written by an operator: one to 32 octets of two hex digits each, joined by ":" or "-", in either
// case ("0C-5B-8F-27-9A-64"). Its canonical text, or nothing when it is not such a text or all zero.
std::optional<std::string> parseHardwareAddress(std::string_view text);

}  // namespace korvane
