/*
 * Checks how IPNetwork reads a network from text and matches clients against it, and how Allowlist
 * combines several networks into one decision. Parsing clears the host bits and turns mapped IPv6
 * networks into IPv4 ones, so matching can treat a client as IPv4 or IPv6 whatever form its
 * address arrived in. An Allowlist without networks permits everyone, while one with networks
 * permits only clients inside at least one of them.
 */
#include "core/allowlist.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// With /25 only the top bit of the last octet survives: 200 is 11001000 in binary and becomes 128,
// while 77 is 01001101 and becomes 0. A mapped network loses the 96 bits of its prefix, so /104
// reads as /8.
TEST(IPNetwork, TextThatNamesANetworkReadsAsItsCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // bits past the length are cleared
      {"10.1.2.3", "10.1.2.3/32"},   // a bare address is one host
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.77/25", "192.168.1.0/25"},
      {"192.168.1.200/25", "192.168.1.128/25"},
      {"2001:DB8::1/32", "2001:db8::/32"},
      {"::1", "::1/128"},
      {"::/0", "::/0"},
      {"fe80::1:2/127", "fe80::1:2/127"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // IPv6 text inside ::ffff:0:0/96 names IPv4 clients
      {"::ffff:0:0/96", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto net = IPNetwork::parse(c.in);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(net.has_value()) << c.in;
    EXPECT_EQ(net->String(), c.want) << c.in;
  }
}

TEST(IPNetwork, TextThatIsNoNetworkIsRefused) {
  // The length must be plain decimal digits within the family's range: signs, leading zeros and
  // blanks are refused, and so is 33 for IPv4 or 129 for IPv6.
  for (const char* in : {"", "/24", "10.0.0.0/", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1", "10.0.0.0/+8",
                         "10.0.0.0/08", "10.0.0.0/8/8", "10.0.0/8", "10.0.0.0 /8", " 10.0.0.0/8", "10.0.0.0/8 ",
                         "fe80::1%eth0/64", "fe80::1%eth0", "example.com/24", "10.0.0.0/1000", "10.0.0.0/x"}) {
    EXPECT_FALSE(IPNetwork::parse(in).has_value()) << "'" << in << "'";
  }
}

// The pairs sit on the edges of the prefixes. fe80::2/127 leaves one bit free and so holds ::2 and
// ::3 but not ::4; 2001:db9:: differs from 2001:db8:: in bit 32, the last one a /32 compares.
TEST(IPNetwork, MatchesClientsInsideItsPrefixOfTheSameFamily) {
  struct Case {
    const char* network;
    const char* client;
    bool inside;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.1", true},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.0/24", "::ffff:192.168.1.9", true},  // an IPv4 client on a dual-stack socket
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::ffff:203.0.113.9", false},  // an IPv4 client, whatever form it comes in
      {"::/0", "203.0.113.9", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::2/127", "fe80::3", true},
      {"fe80::2/127", "fe80::4", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},
  };
  for (const auto& c : cases) {
    auto net = IPNetwork::parse(c.network);
    ASSERT_TRUE(net.has_value()) << c.network;
    EXPECT_EQ(net->contains(Address::parse(c.client)), c.inside) << c.network << " " << c.client;
  }
}

TEST(IPNetwork, MatchesTheFourByteFormOfAnIPv4Client) {
  const uint8_t four[] = {192, 168, 1, 9};
  EXPECT_TRUE(IPNetwork::parse("192.168.1.0/24")->contains(Address::fromBytes(four)));
  EXPECT_FALSE(IPNetwork::parse("::/0")->contains(Address::fromBytes(four)));
  // A zero-length prefix compares no bits, so an empty address has to be turned away by its
  // missing family.
  EXPECT_FALSE(IPNetwork::parse("0.0.0.0/0")->contains(Address{})) << "no address is in no network";
}

TEST(Allowlist, AnEmptyListPermitsEveryClient) {
  Allowlist open;
  EXPECT_TRUE(open.empty());
  for (const char* client : {"127.0.0.1", "203.0.113.9", "::1", "2001:db8::1"})
    EXPECT_TRUE(open.permits(Address::parse(client))) << client;
}

TEST(Allowlist, PermitsAClientInAnyOfItsNetworksAndNoOther) {
  Allowlist list({*IPNetwork::parse("127.0.0.1"), *IPNetwork::parse("192.168.1.0/24"), *IPNetwork::parse("2001:db8::/32")});
  struct Case {
    const char* client;
    bool permitted;
  } cases[] = {
      {"127.0.0.1", true},   {"127.0.0.2", false}, {"192.168.1.50", true}, {"::ffff:192.168.1.50", true},
      {"192.168.0.50", false}, {"2001:db8::7", true}, {"::1", false},       {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.permits(Address::parse(c.client)), c.permitted) << c.client;
}

}  // namespace
}  // namespace korvane
