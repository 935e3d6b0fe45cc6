#include "proxy/proxy_authorization.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

TEST(ProxyAuthorization, BasicCredentialsAreDecodedIntoNameAndPassword) {
  struct Case {
    const char* header;
    const char* name;  // nullptr: not Basic credentials
    const char* password;
  } cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", "alice", "secret"},  // the scheme in any case
      {"BASIC   YWxpY2U6c2VjcmV0  ", "alice", "secret"},
      {"\tBasic\tYWxpY2U6c2VjcmV0", "alice", "secret"},
      {"Basic YWxpY2U6czpl", "alice", "s:e"},     // the password keeps its colons
      {"Basic YWxpY2U6", "alice", ""},             // "alice:"
      {"Basic OnNlY3JldA==", "", "secret"},        // ":secret"
      {"Basic YWxpY2U6c2VjcmV0MQ==", "alice", "secret1"},
      {"Basic YWxpY2U6c2VjcmV0MQ", "alice", "secret1"},  // padding left out
      {"Basic YWxpY2U6c2VjcmV0MTI=", "alice", "secret12"},
      {"Basic YWxpY2U6c2VjcmV0MTI", "alice", "secret12"},
      {"Basic YWxpY2U=", nullptr, nullptr},         // "alice": no colon
      {"Basic", nullptr, nullptr},
      {"Basic ", nullptr, nullptr},
      {"BasicYWxpY2U6c2VjcmV0", nullptr, nullptr},
      {"Bearer YWxpY2U6c2VjcmV0", nullptr, nullptr},
      {"Digest username=\"alice\"", nullptr, nullptr},
      {"Basic YWxpY2U6c2VjcmV0MQ=", nullptr, nullptr},   // padding that does not fill the last group
      {"Basic YWxpY2U6c2VjcmV0M===", nullptr, nullptr},
      {"Basic YWxp=Y2U6c2VjcmV0", nullptr, nullptr},     // padding in the middle
      {"Basic YWxpY2U6c2VjcmV0M", nullptr, nullptr},     // a lone symbol cannot end the text
      {"Basic YWxpY2U6c2VjcmV0MR==", nullptr, nullptr},  // bits past the last byte must be zero
      {"Basic YWxpY2U6c2Vj cmV0", nullptr, nullptr},
      {"Basic YWxpY2U6c2VjcmV0!", nullptr, nullptr},
      {"Basic YWxpY2U-c2VjcmV0", nullptr, nullptr},  // the URL alphabet is not Basic's
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parseBasicCredentials(c.header);
    if (!c.name) {
      EXPECT_FALSE(parsed.has_value()) << c.header;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.header;
    EXPECT_EQ(parsed->name, c.name) << c.header;
    EXPECT_EQ(parsed->password, c.password) << c.header;
  }
}

TEST(ProxyAuthorization, ARequestPassesWhenNoUsersAreSetOrItCarriesAUsersCredentials) {
  UserList none;
  UserList users;
  users.add("alice", "secret");
  struct Case {
    const UserList* users;
    std::optional<std::string_view> header;
    LoginCheck want;
  } cases[] = {
      {&none, std::nullopt, LoginCheck::Passed},
      {&none, "Basic Ym9iOndyb25n", LoginCheck::Passed},  // credentials nobody asked for are not looked at
      {&users, std::nullopt, LoginCheck::Missing},
      {&users, "Basic YWxpY2U6c2VjcmV0", LoginCheck::Passed},
      {&users, "Basic YWxpY2U6d3Jvbmc=", LoginCheck::Wrong},  // alice:wrong
      {&users, "Basic Ym9iOnNlY3JldA==", LoginCheck::Wrong},  // bob:secret
      {&users, "Bearer abc", LoginCheck::Wrong},
      {&users, "", LoginCheck::Wrong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkProxyAuthorization(*c.users, c.header), c.want) << c.header.value_or("(no header)");
  }
}

TEST(ProxyAuthorization, TheChallengeAsksForBasicCredentialsInUTF8) {
  EXPECT_EQ(kProxyAuthenticate, "Basic realm=\"Korvane Proxy Server\", charset=\"UTF-8\"");
}

}  // namespace
}  // namespace korvane::proxy
