#include "core/user_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;

TEST(UserList, AnEmptyListAsksForNoLoginAndKnowsNoOne) {
  UserList users;
  EXPECT_TRUE(users.empty());
  EXPECT_FALSE(users.matches("", ""));
  EXPECT_FALSE(users.matches("alice", "secret"));
}

TEST(UserList, ANameAndAPasswordMatchOnlyWhenBothAreOneUsers) {
  UserList users;
  users.add("alice", "secret-1");
  users.add("bob", "pa:ss\0word"s);
  EXPECT_EQ(users.size(), 2u);
  struct Case {
    std::string name, password;
    bool matches;
  } cases[] = {
      {"alice", "secret-1", true},
      {"bob", "pa:ss\0word"s, true},
      {"alice", "secret-2", false},
      {"alice", "secret-", false},   // a prefix of the password
      {"alice", "secret-11", false},  // the password and more
      {"alice", "", false},
      {"Alice", "secret-1", false},  // names are compared as they are
      {"alice", "pa:ss\0word"s, false},  // one user's name with another's password
      {"bob", "pa:ss", false},           // the password up to its NUL byte
      {"carol", "secret-1", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(users.matches(c.name, c.password), c.matches) << c.name << ":" << c.password;
}

}  // namespace
}  // namespace korvane
