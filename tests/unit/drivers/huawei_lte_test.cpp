/*
 * Checks how the driver reads a modem's replies: CSRF tokens from an HTML page, the session from
 * Set-Cookie headers, and acknowledgements and fields from XML. Tokens, cookie names and element
 * names are all matched exactly, case included, so the tables are mostly near misses. Missing
 * tokens, cookies and fields give empty values, whereas an XML document that cannot be used gives
 * an error with its reason.
 */
#include "drivers/huawei_lte.hpp"

#include <gtest/gtest.h>

namespace korvane::drivers::huawei {
namespace {

TEST(HuaweiTokenPage, TagsAreFoundByTheExactPattern) {
  struct Case {
    std::string page;
    std::vector<std::string> tokens;
  };
  // Tokens come back in page order. After a failed match the search goes on inside the broken tag,
  // which is how the nested row still yields x. A line break within the quotes belongs to the
  // token.
  const Case cases[] = {
      {R"(<meta name="csrf_token" content="a1"><meta name="csrf_token" content="b2">)", {"a1", "b2"}},
      {R"(<meta name="csrf_token" content="a1">)", {"a1"}},
      // Anything between the closing quote and '>' breaks the tag.
      {R"(<meta name="csrf_token" content="a1"/><meta name="csrf_token" content="b2" >)", {}},
      {R"(<meta name="csrf_token" content="">x">)", {}},  // an empty token never matches
      {R"(<meta name='csrf_token' content='a1'>)", {}},
      {R"(<META NAME="csrf_token" content="a1">)", {}},
      {R"(<meta name="csrf_token"  content="a1">)", {}},
      // A broken tag does not swallow the next one.
      {R"(<meta name="csrf_token" content="a1" /><meta name="csrf_token" content="b2">)", {"b2"}},
      {R"(<meta name="csrf_token" content="a
b">)", {"a\nb"}},
      {R"(<meta name="csrf_token" content="<meta name="csrf_token" content="x">)", {"x"}},
      {R"(<meta name="csrf_token" content="a1")", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(findCSRFTokens(c.page), c.tokens) << c.page;
}

TEST(HuaweiTokenPage, LastSessionCookieCounts) {
  struct Case {
    std::vector<std::string> setCookies;
    std::string session;
  };
  // The last cookie of the exact name wins, so abc followed by def gives def. Blanks around name
  // and value and the quotes around the value are removed; attributes after the semicolon are
  // ignored.
  const Case cases[] = {
      {{"SessionID=abc;path=/;HttpOnly;"}, "abc"},
      {{"SessionID=abc; path=/", "other=1", "SessionID=def;path=/"}, "def"},
      {{" SessionID = \"q\" ; path=/"}, "q"},
      {{"sessionid=abc"}, ""},
      {{"SessionIDX=abc", "XSessionID=abc"}, ""},
      {{"SessionID"}, ""},
      {{"SessionID="}, ""},
      {{}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sessionIDFromSetCookies(c.setCookies), c.session) << ::testing::PrintToString(c.setCookies);
}

TEST(HuaweiDocuments, AcknowledgementIsReadExactly) {
  struct Case {
    std::string xml;
    std::string text;   // when readable
    std::string error;  // otherwise
  };
  // Text is returned untrimmed, so "OK " stays different from "OK". Pieces split by a child
  // element, CDATA or a character reference are joined into one string. An empty element is a
  // readable answer and not an error.
  const Case cases[] = {
      {R"(<?xml version="1.0" encoding="UTF-8"?><response>OK</response>)", "OK", ""},
      {"<response>OK </response>", "OK ", ""},
      {"<response>\nOK\n</response>", "\nOK\n", ""},
      {"<response><![CDATA[OK]]></response>", "OK", ""},
      {"<response>O<x/>K</response>", "OK", ""},
      {"<response></response>", "", ""},
      {"<response>&#79;K</response>", "OK", ""},
      {"<error><code>125002</code></error>", "", "root element is <error>, not <response>"},
      {"<Response>OK</Response>", "", "root element is <Response>, not <response>"},
      {"", "", "No document element found at offset 0"},
      {"<response>OK", "", "Start-end tags mismatch at offset 11"},
  };
  // An empty error column marks a row that must be readable, which lets the row with empty text
  // expect success.
  for (const Case& c : cases) {
    auto got = readAcknowledgement(c.xml);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.xml << ": " << got.error();
      EXPECT_EQ(*got, c.text) << c.xml;
    } else {
      ASSERT_FALSE(got.ok()) << c.xml;
      // The whole message is compared, including the parser's offset: in "<response>OK" offset 11
      // is the last byte.
      EXPECT_EQ(got.error().text(), c.error) << c.xml;
    }
  }
}

TEST(HuaweiDocuments, FieldsAreMatchedByExactName) {
  auto fields = readResponseFields(
      "<response>\r\n<productfamily>LTE</productfamily><DeviceName>x</DeviceName><devicename>E3372h-320"
      "</devicename>\r\n</response>",
      {"devicename", "productfamily", "NetworkMode"});
  ASSERT_TRUE(fields.ok());
  // Values follow the order of the names asked for and not that of the document. DeviceName is not
  // taken for devicename, and the absent NetworkMode keeps its place as an empty string.
  EXPECT_EQ(*fields, (std::vector<std::string>{"E3372h-320", "LTE", ""}));
}

}  // namespace
}  // namespace korvane::drivers::huawei
