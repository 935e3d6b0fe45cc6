/*
 * Feeds literal tables to the helpers that turn a network name and a local IP into an endpoint to
 * bind, put local IPs in order, and find adapters whose gateways have the same address. Addresses
 * come in a 16-byte and a 4-byte form that print alike for IPv4, so several checks look at the
 * form as well as the text. Expected errors and messages are compared as whole strings, so a
 * change of wording fails here too.
 */
#include "net/netutils.hpp"

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

using Transport = LocalEndpoint::Transport;

TEST(ResolveLocalAddress, GivesAnEndpointOfTheNetworksKindOrTheReason) {
  struct Case {
    const char* network;
    Address ip;
    const char* endpoint;  // nullptr: fails
    // Compared only when an endpoint is expected; in the failing rows it merely fills the slot
    // before the error text.
    Transport transport;
    const char* error;
  };
  // The family suffix must agree with the address: "tcp6" with an IPv4 address and "udp4" with an
  // IPv6 one both fail, while plain "tcp" takes either. The port is 0 in every endpoint, and IPv6
  // addresses are put in brackets before it.
  const Case cases[] = {
      {"tcp", Address::parse("192.168.8.100"), "192.168.8.100:0", Transport::TCP, nullptr},
      {"tcp4", Address::parse("192.168.8.100").to4(), "192.168.8.100:0", Transport::TCP, nullptr},
      {"tcp6", Address::parse("2001:db8::8"), "[2001:db8::8]:0", Transport::TCP, nullptr},
      {"tcp", Address::parse("fe80::1"), "[fe80::1]:0", Transport::TCP, nullptr},
      {"udp", Address::parse("192.168.8.100"), "192.168.8.100:0", Transport::UDP, nullptr},
      {"udp6", Address::parse("2001:db8::8"), "[2001:db8::8]:0", Transport::UDP, nullptr},
      {"tcp6", Address::parse("192.168.8.100"), nullptr, Transport::TCP,
       "address 192.168.8.100: no suitable address found"},
      {"udp4", Address::parse("2001:db8::8"), nullptr, Transport::UDP,
       "address 2001:db8::8: no suitable address found"},
      {"tcp", Address{}, nullptr, Transport::TCP, "missing address"},
      {"ip", Address::parse("192.168.8.100"), nullptr, Transport::TCP, "unknown network ip"},
  };
  for (const auto& c : cases) {
    auto ep = resolveLocalAddress(c.network, c.ip);
    // A failed result holds no endpoint to look at, so these rows compare the error and go on to
    // the next case.
    if (!c.endpoint) {
      ASSERT_FALSE(ep.ok()) << c.network << " " << c.ip;
      EXPECT_EQ(ep.error().text(), c.error) << c.network << " " << c.ip;
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.network << " " << c.ip << ": " << ep.error();
    EXPECT_EQ(ep->String(), c.endpoint) << c.network;
    EXPECT_EQ(ep->transport, c.transport) << c.network;
  }
}

// The platform hands out IPv4 addresses in the IPv4-mapped form; they bind as IPv4, so that IPv4
// sockets ("tcp4") take them and IPv4 destinations fit them.
TEST(ResolveLocalAddress, MappedIPv4BindsAsIPv4) {
  // Address::parse gives even dotted IPv4 text in 16 bytes, so is_v4() holds only if the address
  // was converted on the way.
  auto ep = resolveLocalAddress("tcp4", Address::parse("192.168.8.100"));
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->address.is_v4());
}

TEST(SortLocalIPs, PutsIPv4FirstThenDescendingText) {
  struct Case {
    std::vector<const char*> in;
    std::vector<const char*> want;
  };
  const Case cases[] = {
      {{"192.168.8.100", "192.168.9.100"}, {"192.168.9.100", "192.168.8.100"}},
      // Text order, not numeric order.
      {{"10.0.0.10", "10.0.0.9"}, {"10.0.0.9", "10.0.0.10"}},
      {{"2001:db8::1", "10.0.0.1"}, {"10.0.0.1", "2001:db8::1"}},
      {{"fe80::1", "2001:db8::ffff", "192.168.8.100", "10.9.9.9"},
       {"192.168.8.100", "10.9.9.9", "fe80::1", "2001:db8::ffff"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Address> ips;
    for (auto* t : c.in) ips.push_back(Address::parse(t));
    sortLocalIPs(ips);
    std::vector<std::string> got;
    for (auto& ip : ips) got.push_back(ip.String());
    EXPECT_EQ(got, std::vector<std::string>(c.want.begin(), c.want.end())) << ::testing::PrintToString(c.in);
  }
}

// The 4-byte and the 16-byte form of one address have the same key; they keep their order.
TEST(SortLocalIPs, KeepsTheOrderOfEqualKeys) {
  std::vector<Address> ips{Address::parse("10.0.0.1"), Address::parse("10.0.0.1").to4(), Address::parse("10.0.0.2")};
  sortLocalIPs(ips);
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[0].String(), "10.0.0.2");
  EXPECT_EQ(ips[1].size(), 16u);
  EXPECT_EQ(ips[2].size(), 4u);
}

// Adapters are grouped by the text of their gateway, in enumeration order; an adapter whose gateway
// no other shares (or that has none) is in no group.
TEST(AdaptersSharingAGateway, GroupsOnlyAdaptersWhoseModemsShareAnAddress) {
  auto device = [](int32_t id, const char* name, const char* gateway) {
    return NetworkDevice{.ID = id, .Name = name, .HardwareAddress = {}, .LocalIPs = {}, .Gateway = Address::parse(gateway)};
  };
  // Members of the two groups are interleaved, so comparing neighbours alone would not find them.
  // eth0 and eth1 both lack a gateway, and would form a third group if empty gateways counted as
  // equal; usb6 is alone behind its own.
  const std::vector<NetworkDevice> devices = {
      device(3, "usb1", "192.168.8.1"),  device(4, "usb2", "192.168.9.1"), device(5, "usb3", "192.168.8.1"),
      device(6, "eth0", ""),             device(7, "usb4", "192.168.8.1"), device(8, "usb5", "192.168.9.1"),
      device(9, "usb6", "192.168.10.1"), device(10, "eth1", ""),
  };
  auto groups = adaptersSharingAGateway(devices);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].gateway, "192.168.8.1");
  EXPECT_EQ(groups[0].adapters, (std::vector<std::string>{"usb1", "usb3", "usb4"}));
  EXPECT_EQ(groups[1].gateway, "192.168.9.1");
  EXPECT_EQ(groups[1].adapters, (std::vector<std::string>{"usb2", "usb5"}));
  EXPECT_EQ(cannotTellApartLine(groups[1]),
            "adapters usb2, usb5 share the gateway 192.168.9.1 and binding sockets to an interface is not "
            "permitted here: their modems cannot be told apart (their ports, name lookups and resets may reach "
            "any of them; run as root or grant CAP_NET_RAW)");

  // With two different gateways there is no group at all, rather than groups of one.
  EXPECT_TRUE(adaptersSharingAGateway({device(3, "usb1", "192.168.8.1"), device(4, "usb2", "192.168.9.1")}).empty());
}

}  // namespace
}  // namespace korvane::net
