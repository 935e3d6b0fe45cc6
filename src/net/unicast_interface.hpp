#pragma once
// The Windows socket option that sends a socket's packets out through one interface, whatever the
// routing table prefers: IP_UNICAST_IF for IPv4 takes the interface index in network byte order,
// IPV6_UNICAST_IF takes it in host byte order. Spelled out here with Windows' numbers so the encoding
// is checked on any platform; platform_windows.cpp checks the numbers against the system headers.

#include <array>
#include <cstdint>

namespace korvane::net::winsock {

constexpr int kLevelIP = 0;       // IPPROTO_IP
constexpr int kLevelIPv6 = 41;    // IPPROTO_IPV6
constexpr int kIpUnicastIf = 31;  // IP_UNICAST_IF and IPV6_UNICAST_IF share the number

struct UnicastInterfaceOption {
  int level = 0;
  int name = 0;
  std::array<uint8_t, 4> value{};  // the DWORD's bytes as they lie in memory (Windows is little-endian)
};

constexpr UnicastInterfaceOption unicastInterfaceOption(bool ipv6, uint32_t interfaceIndex) {
  const auto byte = [&](int shift) { return static_cast<uint8_t>(interfaceIndex >> shift); };
  if (ipv6) return {kLevelIPv6, kIpUnicastIf, {byte(0), byte(8), byte(16), byte(24)}};
  return {kLevelIP, kIpUnicastIf, {byte(24), byte(16), byte(8), byte(0)}};
}

}  // namespace korvane::net::winsock
