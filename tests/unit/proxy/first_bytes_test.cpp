#include "proxy/first_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::proxy {
namespace {

using namespace std::string_literals;

struct Case {
  std::string bytes;
  FirstBytes want;
};

TEST(FirstBytes, SortsByTheFirstThreeBytes) {
  const Case cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\n", FirstBytes::Http},
      {"CONNECT example.com:443 HTTP/1.1\r\n", FirstBytes::Http},
      {"POST", FirstBytes::Http},
      {"PUT", FirstBytes::Http},
      {"DELETE", FirstBytes::Http},
      {"HEAD", FirstBytes::Http},
      {"OPTIONS", FirstBytes::Http},
      {"TRACE", FirstBytes::Http},
      {"PATCH", FirstBytes::Http},
      // A substring search over the whole list: three bytes across one of its blanks count too.
      {"T C", FirstBytes::Http},
      {"ET ", FirstBytes::Http},
      {" PU", FirstBytes::Http},
      {"\x05\x01\x00"s, FirstBytes::Socks5},
      {"\x05\x02\x00\x02"s, FirstBytes::Socks5},
      {"\x05GE", FirstBytes::Socks5},
      // The HTTP test comes first.
      {"GET\x05"s, FirstBytes::Http},
      {"\x04\x01\x00\x50"s, FirstBytes::Other},  // SOCKS4
      {"\x16\x03\x01"s, FirstBytes::Other},      // a TLS ClientHello sent straight to the port
      {"get / HTTP/1.1", FirstBytes::Other},     // methods are case-sensitive
      {"SSH-2.0", FirstBytes::Other},
      {"\x00\x00\x00"s, FirstBytes::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(FirstBytes, AnswersNeedMoreUntilThreeBytesArrive) {
  for (const std::string& full : {"GET"s, "\x05\x01\x00"s, "\x04\x01\x00"s, "T C"s}) {
    for (size_t n = 0; n < kFirstBytesLength; ++n)
      EXPECT_EQ(classify(full.substr(0, n)), FirstBytes::NeedMore) << testing::PrintToString(full) << " " << n;
  }
}

}  // namespace
}  // namespace korvane::proxy
