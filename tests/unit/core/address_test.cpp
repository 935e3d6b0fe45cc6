/*
 * Checks how Address turns text, raw bytes and asio addresses into one value and back into
 * canonical text. Parsed IPv4 is held in the 16-byte mapped form, while fromBytes keeps four bytes
 * as four, so the cases go through to4(), to16() and String() to show where the two forms agree
 * and where they differ.
 */
#include "core/address.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Address, CanonicalTextOfParsedAddresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.8.100", "192.168.8.100"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:10.0.0.9", "10.0.0.9"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first run wins a tie
      {"fe80::1", "fe80::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
  };
  // The last case is not IPv4-mapped, so it prints as IPv6 in hex: 1.2 becomes 0x0102 and 3.4
  // becomes 0x0304, giving "::102:304".
  for (const auto& c : cases) EXPECT_EQ(Address::parse(c.in).String(), c.want) << c.in;
}

TEST(Address, TextThatIsNotAnAddressParsesToEmpty) {
  // Parsing is strict: a leading zero, a trailing space or a zone such as %eth0 refuses the whole
  // text.
  for (const char* in : {"", "256.1.1.1", "1.2.3", "01.2.3.4", "example.com", "1.2.3.4 ", "fe80::1%eth0"}) {
    Address a = Address::parse(in);
    EXPECT_TRUE(a.empty()) << in;
    EXPECT_EQ(a.String(), "") << in;
  }
}

TEST(Address, ParsedIPv4IsHeldInSixteenBytes) {
  Address a = Address::parse("10.0.0.1");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(a.isIPv4());
  EXPECT_EQ(a.to4().size(), 4u);
  EXPECT_EQ(a.to4().String(), "10.0.0.1");
}

TEST(Address, BothFormsOfOneIPv4AddressShareTheirText) {
  const uint8_t four[] = {10, 0, 0, 1};
  Address a4 = Address::fromBytes(four);
  Address a16 = Address::parse("10.0.0.1");
  EXPECT_TRUE(a4.isIPv4());
  EXPECT_EQ(a4.String(), a16.String());
  // Equality looks at the stored form, 4 bytes against 16, so addresses from different sources
  // need to16() before they are compared.
  EXPECT_FALSE(a4 == a16);
  EXPECT_EQ(a4.to16(), a16);
}

TEST(Address, IPv4DetectionNeedsTheMappedPrefix) {
  EXPECT_FALSE(Address::parse("::1").isIPv4());
  EXPECT_FALSE(Address::parse("::a00:1").isIPv4());  // IPv4-compatible, not mapped
  EXPECT_FALSE(Address::parse("2001:db8::1").isIPv4());
  EXPECT_TRUE(Address::parse("::ffff:1.2.3.4").isIPv4());
  EXPECT_FALSE(Address().isIPv4());
}

TEST(Address, OtherLengthsAreEmpty) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(Address::fromBytes(five).empty());
}

TEST(Address, ConvertsToAndFromAsio) {
  for (const char* text : {"127.0.0.2", "::1", "2001:db8::5"}) {
    Address a = Address::parse(text);
    EXPECT_EQ(a.toAsio().to_string(), text);
    EXPECT_EQ(Address::fromAsio(a.toAsio()).String(), text);
  }
  EXPECT_TRUE(Address::parse("127.0.0.2").toAsio().is_v4());
}

}  // namespace
}  // namespace korvane
