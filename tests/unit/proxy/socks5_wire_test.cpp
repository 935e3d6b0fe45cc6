/*
 * Pins the SOCKS5 byte layouts by comparing parser and encoder results with hand-written wire
 * strings. Addresses and datagram headers go both ways, so what was parsed must encode back to the
 * same bytes, while replies are only encoded. The last test maps dial error text to a reply code.
 * The tests share no state beyond the bytesOf helper, so they can run in any order.
 */
#include "proxy/socks5.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::proxy::socks5 {
namespace {

using namespace std::string_literals;

// The span borrows the string's storage: a temporary argument lives only until the end of the full
// expression.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Socks5Wire, AddressesParseAndEncodeBackToTheSameBytes) {
  struct Case {
    std::string wire;
    std::string target;
  };
  // The s suffix keeps embedded zero bytes, which a plain C string would stop at. Literals are
  // split after \x0b because the "e" of "example" would otherwise extend the hex escape. Ports are
  // big-endian: 0x1f 0x90 is 31 * 256 + 144 = 8080. A zero-length name is accepted and gives
  // ":53".
  const Case cases[] = {
      {"\x01\x7f\x00\x00\x01\x00\x50"s, "127.0.0.1:80"},
      {"\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s, "[::1]:443"},
      {"\x03\x0b" "example.com" "\x1f\x90"s, "example.com:8080"},
      {"\x03\x00\x00\x35"s, ":53"},
  };
  for (const auto& c : cases) {
    // The extra bytes prove that the returned count is what the address used, not the input size:
    // 7 of 15 for the IPv4 case.
    auto parsed = parseAddr(bytesOf(c.wire + "trailing"));
    ASSERT_TRUE(parsed) << c.target;
    EXPECT_EQ(parsed->first.target(), c.target);
    EXPECT_EQ(parsed->second, c.wire.size());
    EXPECT_EQ(parsed->first.encode(), c.wire);
  }
}

TEST(Socks5Wire, TruncatedOrUnknownAddressesAreRejected) {
  // The last two entries have a complete IPv4 body, so only the type byte, 2 or 5, can cause the
  // rejection.
  const std::string cases[] = {
      ""s,
      "\x01\x7f\x00\x00\x01\x00"s,  // port cut short
      "\x04\x00\x00"s,
      "\x03\x05" "abc"s,  // name shorter than its length byte
      "\x02\x7f\x00\x00\x01\x00\x50"s,
      "\x05\x7f\x00\x00\x01\x00\x50"s,
  };
  for (const auto& c : cases) EXPECT_FALSE(parseAddr(bytesOf(c))) << testing::PrintToString(c);
}

TEST(Socks5Wire, RepliesCarryTheBoundAddress) {
  EXPECT_EQ(encodeFailure(kCommandNotSupported), "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s);
  Addr bound{.host = asio::ip::make_address("127.0.0.2"), .port = 40000};
  EXPECT_EQ(encodeReply(kSucceeded, bound), "\x05\x00\x00\x01\x7f\x00\x00\x02\x9c\x40"s);
}

TEST(Socks5Wire, DatagramsSplitIntoDestinationAndData) {
  // Three zero bytes precede the address, whose layout is the one parseAddr reads.
  std::string header = "\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x07"s;
  std::string datagram = header + "payload";
  auto d = parseDatagram(bytesOf(datagram));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->destination.target(), "127.0.0.1:7");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data.data()), d->data.size()), "payload");
  EXPECT_EQ(encodeDatagramHeader(d->destination), header);

  // FRAG is not looked at; an empty payload is a datagram too.
  std::string withFrag = "\x00\x00\x05\x03\x01x\x00\x35"s;
  auto fragmented = parseDatagram(bytesOf(withFrag));
  ASSERT_TRUE(fragmented);
  EXPECT_EQ(fragmented->destination.target(), "x:53");
  EXPECT_TRUE(fragmented->data.empty());

  // In order: shorter than the three-byte prefix, unknown address type 2, IPv4 address cut after
  // one byte.
  for (const std::string& bad : {"\x00\x00"s, "\x00\x00\x00\x02\x7f\x00\x00\x01\x00\x07"s, "\x00\x00\x00\x01\x7f"s})
    EXPECT_FALSE(parseDatagram(bytesOf(bad))) << testing::PrintToString(bad);
}

TEST(Socks5Wire, DialErrorsChooseTheReply) {
  struct Case {
    const char* text;
    uint8_t want;
  };
  const Case cases[] = {
      {"dial tcp 127.0.0.2:0->127.0.0.1:1: connect: connection refused", kConnectionRefused},
      {"dial tcp 10.0.0.2:0->192.0.2.1:80: connect: network is unreachable", kNetworkUnreachable},
      {"dial tcp 10.0.0.2:0->192.0.2.1:80: i/o timeout", kHostUnreachable},
      {"dial tcp 10.0.0.2:0->192.0.2.1:80: connect: no route to host", kHostUnreachable},
      {"lookup nx.example on 192.168.8.1:53: no such host", kHostUnreachable},
      // The modem's DNS refusing the query leaves the name unresolved: that is no refused connection.
      {"lookup example.com on 192.168.8.1:53: connection refused", kHostUnreachable},
  };
  // The ending alone can't decide: "connection refused" gives kConnectionRefused after "dial tcp"
  // but kHostUnreachable after "lookup".
  for (const auto& c : cases) EXPECT_EQ(replyForDialError(Error(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace korvane::proxy::socks5
