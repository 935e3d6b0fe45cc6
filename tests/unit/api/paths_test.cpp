// Path cleaning and the escaped form of a redirect's Location.

#include "api/router.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

// Only a slash that ends the input survives as a trailing one: /a/./ gives /a/, but /a/. gives /a.
// Steps above the root are dropped, so /../../a is /a, and names such as ... or .hidden are
// ordinary segments.
TEST(CleanPath, ResolvesSegmentsAndKeepsATrailingSlash) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"api/v1", "/api/v1"},
      {"/api/v1//list-devices", "/api/v1/list-devices"},
      {"/api/v1/list-devices/", "/api/v1/list-devices/"},
      {"/api/v1/list-devices//", "/api/v1/list-devices/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/./", "/"},
      {"/a/...", "/a/..."},
      {"/.hidden", "/.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

// The input is taken as unescaped text, so a percent sign becomes %25, and escaping twice would
// change the path. A raw ? or # would start the query or fragment. Bytes outside ASCII are encoded
// one by one.
TEST(EscapePath, EncodesWhatAPathCannotCarry) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/api/v1/list-devices", "/api/v1/list-devices"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/100%", "/100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvane::api
