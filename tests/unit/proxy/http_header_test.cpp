/*
 * Checks that copying headers appends to what the target already holds and brings differently
 * cased spellings of a name together under one.
 */
#include "proxy/http_response.hpp"

#include "core/http_wire.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

TEST(CopyHeader, AddsEveryValueInOrderUnderCanonicalNames) {
  Headers src;
  src.add("set-cookie", "a=1");
  src.add("content-type", "text/plain");
  src.add("SET-COOKIE", "b=2");
  src.add("Set-Cookie", "c=3");
  Headers dst;
  // Present before the copy, so replacing instead of appending would lose it.
  dst.add("Set-Cookie", "already=there");
  copyHeader(dst, src);
  EXPECT_EQ(dst.values("Set-Cookie"), (std::vector<std::string>{"already=there", "a=1", "b=2", "c=3"}));
  EXPECT_EQ(dst.get("Content-Type"), "text/plain");
  for (const auto& [name, value] : dst.fields()) EXPECT_EQ(name, canonicalHeaderKey(name));
}

}  // namespace
}  // namespace korvane::proxy
