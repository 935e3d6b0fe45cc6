/*
 * Checks the form commands sent to the modem and the reading of its JSON replies. Credentials are
 * encoded twice, first as Base64 and then for the form body. Replies are judged strictly by type
 * as well as by value.
 */
#include "drivers/olax_u80.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

namespace korvane::drivers::olax {
namespace {

TEST(OlaxLogin, CredentialsAreBase64ThenFormEncoded) {
  // The second encoding is needed because Base64 uses +, / and =, which have meanings of their own
  // in a form: YQ== is sent as YQ%3D%3D.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ%3D%3D"},
      {"admin", "YWRtaW4%3D"},
      {"ad~~~min?>?", "YWR%2Bfn5taW4%2FPj8%3D"},
      {"\xc3\xbc~~~?>?", "w7x%2Bfn4%2FPj8%3D"},
      {"abc", "YWJj"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(formEscape(base64(text)), encoded) << text;
  EXPECT_EQ(loginCommand("admin", "s3cret"), "goformId=LOGIN&password=czNjcmV0&username=YWRtaW4%3D");
  EXPECT_EQ(formEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(OlaxReplies, CommandCountsByItsResultText) {
  // Only the strings "0" and "success" under the exact key count; the number 0 does not. A body
  // that is not JSON, or is cut short, counts as a refusal.
  const std::pair<std::string, bool> cases[] = {
      {R"({"result":"0"})", true},
      {R"({"result":"success"})", true},
      {R"( {"result": "success"} trailing bytes)", true},  // only the first value is read
      {R"({"result":"1"})", false},
      {R"({"result":"failure"})", false},
      {R"({"result":0})", false},
      {R"({"result":null})", false},
      {R"({"Result":"0"})", false},
      {R"({"result":"0 "})", false},
      {"{}", false},
      {"null", false},
      {R"("0")", false},
      {"<html></html>", false},
      {"", false},
      {R"({"result":"0")", false},
  };
  for (const auto& [body, accepted] : cases) EXPECT_EQ(commandAccepted(body), accepted) << body;
}

TEST(OlaxReplies, StatusReplyMustBeAnObject) {
  auto full = readCMDResponse(R"({"hw_version":"U80_V1.0","ppp_status":"ppp_connected","signalbar":"4"})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->HWVersion, "U80_V1.0");
  EXPECT_EQ(full->PppStatus, "ppp_connected");

  // A null or absent field reads as empty, whereas a field of the wrong type, such as the number
  // 80 below, fails the whole reply.
  auto partial = readCMDResponse(R"({"ppp_status":null})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->HWVersion, "");
  EXPECT_EQ(partial->PppStatus, "");

  for (const char* body : {"null", "[]", R"("x")", "", "<html>", R"({"hw_version":80})", R"({"hw_version":)"})
    EXPECT_FALSE(readCMDResponse(body).ok()) << body;
}

}  // namespace
}  // namespace korvane::drivers::olax
