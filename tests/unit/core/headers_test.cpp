/*
 * Checks that Headers behaves as an ordered list of fields whose names match without regard to
 * case but keep the spelling they were given.
 */
#include "core/headers.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Fields = std::vector<Headers::Field>;

TEST(Headers, KeepOrderNamesAndDuplicatesAndMatchNamesWithoutCase) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-Other", "x");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.fields(), (Fields{{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"set-cookie", "b=2"}}));
  EXPECT_EQ(h.values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("set-COOKIE"), "a=1");
  EXPECT_FALSE(h.get("Missing").has_value());
}

TEST(Headers, SetReplacesAllValuesInThePlaceOfTheFirst) {
  Headers h;
  h.add("Cookie", "a=1");
  h.add("Accept", "*/*");
  h.add("cookie", "b=2");
  // The new field takes slot 0 with its own spelling, and the later "cookie" is dropped, so one
  // value remains.
  h.set("COOKIE", "c=3");
  EXPECT_EQ(h.fields(), (Fields{{"COOKIE", "c=3"}, {"Accept", "*/*"}}));
  h.set("New", "n");
  EXPECT_EQ(h.fields().back(), (Headers::Field{"New", "n"}));
  h.remove("cookie");
  EXPECT_FALSE(h.has("Cookie"));
  // Three fields stood before the removal: COOKIE, Accept and New.
  EXPECT_EQ(h.fields().size(), 2u);
}

}  // namespace
}  // namespace korvane
