#include "proxy/http_proxy.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"}, {"SET-COOKIE", "Set-Cookie"}, {"x-FORWARDED-for", "X-Forwarded-For"},
      {"etag", "Etag"},                 {"www-authenticate", "Www-Authenticate"}, {"-x", "-X"},
      {"", ""},
      // Not a token: left as it is.
      {"bad header", "bad header"},     {"x:y", "x:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(CopyHeader, AddsEveryValueInOrderUnderCanonicalNames) {
  http::Headers src;
  src.add("set-cookie", "a=1");
  src.add("content-type", "text/plain");
  src.add("SET-COOKIE", "b=2");
  src.add("Set-Cookie", "c=3");
  http::Headers dst;
  dst.add("Set-Cookie", "already=there");
  copyHeader(dst, src);
  EXPECT_EQ(dst.values("Set-Cookie"), (std::vector<std::string>{"already=there", "a=1", "b=2", "c=3"}));
  EXPECT_EQ(dst.get("Content-Type"), "text/plain");
  for (const auto& [name, value] : dst.fields()) EXPECT_EQ(name, canonicalHeaderKey(name));
}

}  // namespace
}  // namespace korvane::proxy
