/*
 * Checks the text helpers: quoting for messages, ASCII case folding, trimming, Base64 and percent
 * encoding. They work on bytes, so the tables include UTF-8 sequences, control bytes and invalid
 * input to show which bytes pass unchanged and which are escaped.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Quote, EscapesWhatWouldHideOrBreakTheName) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"device_id", R"("device_id")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\x01\x7f", R"("\t\x01\x7f")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"\xc2\xa0\xc2\xad\xef\xbb\xbf", R"("\u00a0\u00ad\ufeff")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(CaseFolding, TouchesASCIILettersOnly) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("Content-Length", "Content-Length "));
  EXPECT_FALSE(iequals("\xc3\xa9", "\xc3\x89"));  // é and É stay different
  EXPECT_EQ(toLower("HTTP/1.1 \xc3\x89T\xc3\x89"), "http/1.1 \xc3\x89t\xc3\x89");
}

TEST(Trim, DropsTheGivenBytesAtBothEndsOnly) {
  // The caller's set decides what goes: the blanks leave line breaks in place, the whitespace set
  // removes them.
  const struct {
    std::string_view in, chars, want;
  } cases[] = {
      {"  a b\t", kBlanks, "a b"},
      {"\r\n203.0.113.7\n", kWhitespace, "203.0.113.7"},
      {"\n203.0.113.7\n", kBlanks, "\n203.0.113.7\n"},
      {" \t ", kBlanks, ""},
      {"", kWhitespace, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.chars), c.want) << c.in;
}

TEST(Base64, PadsToWholeGroups) {
  // One byte over a group of three gives two padding signs and two bytes give one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"user:pass", "dXNlcjpwYXNz"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

TEST(PercentEncode, WritesWhatIsNotKeptAsUpperCaseHex) {
  auto alnum = [](unsigned char c) { return isAlnumASCII(c); };
  EXPECT_EQ(percentEncode("a b/\xc3\xa9", alnum), "a%20b%2F%C3%A9");
  // The last argument turns a blank into a plus sign, so a real plus has to become %2B.
  EXPECT_EQ(percentEncode("a b+", alnum, true), "a+b%2B");
}

}  // namespace
}  // namespace korvane
