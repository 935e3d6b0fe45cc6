// The interface option of Windows dialing, byte for byte. Under wine the option is handed to Linux, which
// applies it to UDP only (and wine 8 refuses the IPv6 one), so what a Windows PC receives is checked here.

#include "net/unicast_interface.hpp"

#include <gtest/gtest.h>

namespace korvane::net::winsock {
namespace {

TEST(UnicastInterfaceOption, IPv4TakesTheIndexInNetworkOrderAndIPv6InHostOrder) {
  struct Case {
    bool ipv6;
    uint32_t index;
    int level;
    std::array<uint8_t, 4> bytes;
  };
  const Case cases[] = {
      {false, 7, 0, {0, 0, 0, 7}},
      {false, 0x01020304, 0, {1, 2, 3, 4}},
      {true, 7, 41, {7, 0, 0, 0}},
      {true, 0x01020304, 41, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    const auto option = unicastInterfaceOption(c.ipv6, c.index);
    EXPECT_EQ(option.level, c.level) << c.index;
    EXPECT_EQ(option.name, 31) << c.index;
    EXPECT_EQ(option.value, c.bytes) << (c.ipv6 ? "IPv6 " : "IPv4 ") << c.index;
  }
}

}  // namespace
}  // namespace korvane::net::winsock
