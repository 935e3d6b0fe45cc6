/*
 * Checks the helpers that read and write HTTP text: header name casing, the token test, splitting
 * and joining of host and port, and the ready-made refusal responses. Most tests walk a table of
 * inputs and wanted results and print the input when a row fails. Splitting and joining are
 * opposites for an IPv6 literal: one strips the brackets, the other puts them back.
 */
#include "core/http_wire.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(CanonicalHeaderKey, CapitalisesEachWordOfATokenOnly) {
  // A letter is raised at the start and after each hyphen and the rest are lowered, so
  // x-FORWARDED-for becomes X-Forwarded-For. One byte outside the token set leaves the whole name
  // unchanged.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"SET-COOKIE", "Set-Cookie"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"x-requested-with", "X-Requested-With"},
      {"etag", "Etag"},
      {"accept", "Accept"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x", "-X"},
      {"", ""},
      // Not a token: left as it is.
      {"bad header", "bad header"},
      {"content type", "content type"},
      {"x:y", "x:y"},
      {"content-type:", "content-type:"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Token, IsMadeOfTokenCharactersOnly) {
  EXPECT_TRUE(isToken("GET"));
  EXPECT_TRUE(isToken("X-Custom_1.2~!#$%&'*+^`|"));
  for (const char* bad : {"", "GET ", "a:b", "a\"b", "a(b", "a/b", "a{b", "\xc3\xa9"}) EXPECT_FALSE(isToken(bad)) << bad;
}

TEST(HostPort, SplitsOnlyWellFormedAddresses) {
  const struct {
    const char* in;
    // nullopt means the address is refused; an empty host or port is still well formed, as in
    // ":80".
    std::optional<HostPort> want;
  } cases[] = {
      {"example.test:80", HostPort{"example.test", "80"}},
      {"192.168.8.1:53", HostPort{"192.168.8.1", "53"}},
      {"[2001:db8::1]:443", HostPort{"2001:db8::1", "443"}},
      {"example.test:", HostPort{"example.test", ""}},
      {":80", HostPort{"", "80"}},
      {"example.test", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]x:1", std::nullopt},
      {"a]b:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    // Presence is compared first because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.in;
    EXPECT_EQ(got->port, c.want->port) << c.in;
  }
  EXPECT_EQ(joinHostPort("example.test", "80"), "example.test:80");
  // A host with colons needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(joinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "0"), "[fe80::1%eth0]:0");
}

TEST(Refusal, IsAWholeResponseThatClosesTheConnection) {
  // Content-Length counts the body alone: the code, a blank and the 31 characters of the reason
  // make 35.
  EXPECT_EQ(refusalResponse(Refusal::HeaderFieldsTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(refusalResponse(Refusal::BadRequest).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(refusalResponse(Refusal::BadRequest).ends_with("\r\n\r\n400 Bad Request"));
  EXPECT_TRUE(refusalResponse(Refusal::PayloadTooLarge).starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
}

}  // namespace
}  // namespace korvane
