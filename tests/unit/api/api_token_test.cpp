/*
 * Pins down how sameToken compares a presented API token with the configured one, and how splitKey
 * parts a raw query into the key's value and the fields left over.
 */
#include "api/api_token.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

TEST(ApiToken, OnlyTheWholeTokenMatches) {
  struct Case {
    const char* given;
    bool same;
  };
  const std::string token = "s3cret-T0ken";
  // A prefix, two extensions and changes in only the first or the last character catch a
  // comparison that stops early.
  for (const Case& c : std::initializer_list<Case>{{"s3cret-T0ken", true},
                                                   {"", false},
                                                   {"s3cret-T0ke", false},
                                                   {"s3cret-T0ken!", false},
                                                   {"s3cret-T0kenS3cret-T0ken", false},
                                                   {"S3cret-T0ken", false},
                                                   {"s3cret-T0kem", false}}) {
    EXPECT_EQ(sameToken(c.given, token), c.same) << c.given;
  }
  EXPECT_FALSE(sameToken("", "")) << "no token configured matches nothing";
}

// A field leaves only when its whole name is key, so keys and monkey stay, and the remaining
// fields keep their order. The last key wins and its value is unescaped: a%2Bb%26c gives a+b&c. A
// bad escape still takes the field out but yields an empty key.
TEST(ApiToken, KeyFieldsLeaveTheQuery) {
  struct Case {
    const char* raw;
    const char* query;
    const char* key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", ""},
           {"proxy_port=10001", "proxy_port=10001", ""},
           {"key=abc", "", "abc"},
           {"proxy_port=10001&key=abc", "proxy_port=10001", "abc"},
           {"key=abc&proxy_port=10001&x=1", "proxy_port=10001&x=1", "abc"},
           {"key=a%2Bb%26c", "", "a+b&c"},
           {"key=first&key=last", "", "last"},
           {"key", "", ""},
           {"keys=1&monkey=2", "keys=1&monkey=2", ""},
           {"key=%zz", "", ""},
       }) {
    SplitKey split = splitKey(c.raw);
    EXPECT_EQ(split.query, c.query) << c.raw;
    EXPECT_EQ(split.key, c.key) << c.raw;
  }
}

}  // namespace
}  // namespace korvane::api
