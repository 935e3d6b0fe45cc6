/*
 * Compares the URL work behind one HTTP exchange with fixed tables. parseTarget must split a URL
 * into what is dialed and what goes into the request; its refusals and urlError's wrapping are
 * matched by exact text, so a change of wording fails here. The tests share no state, so their
 * order does not matter.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace korvane::http::detail {
namespace {

struct TargetCase {
  std::string url;
  // host is lower case and without brackets, as for Example.COM and [::1]; authority keeps the
  // URL's spelling, while dialAddress puts the brackets back and names a port even when the URL
  // has none.
  std::string host, port, authority, dialAddress, originForm, absoluteForm;
  bool hostIsIP = false;
};

TEST(ParseTarget, TakesTheURLApartForOneExchange) {
  const TargetCase cases[] = {
      {"http://example.com", "example.com", "80", "example.com", "example.com:80", "/", "http://example.com/"},
      {"HTTPS://Example.COM:8443/a/b?x=1&y=%20#frag", "example.com", "8443", "Example.COM:8443", "example.com:8443",
       "/a/b?x=1&y=%20", "https://Example.COM:8443/a/b?x=1&y=%20"},
      {"https://127.0.0.1/", "127.0.0.1", "443", "127.0.0.1", "127.0.0.1:443", "/", "https://127.0.0.1/", true},
      {"http://[::1]:8080/p", "::1", "8080", "[::1]:8080", "[::1]:8080", "/p", "http://[::1]:8080/p", true},
      {"http://h/a b\"c", "h", "80", "h", "h:80", "/a%20b%22c", "http://h/a%20b%22c"},
      {"http://h?q", "h", "80", "h", "h:80", "/?q", "http://h/?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parseTarget(c.url);
    // ASSERT rather than EXPECT: the lines below read the value through t->, which a failed result
    // does not have.
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->dialAddress, c.dialAddress);
    EXPECT_EQ(t->originForm, c.originForm);
    EXPECT_EQ(t->absoluteForm, c.absoluteForm);
    EXPECT_EQ(t->hostIsIP, c.hostIsIP);
  }
}

TEST(ParseTarget, UserinfoIsDecodedAndKeptOutOfTheForms) {
  auto t = parseTarget("http://us%40er:pa%20ss@h/x");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->hasUserinfo);
  // Decoding follows the split at the literal @, so the escaped one in us%40er stays inside the
  // user.
  EXPECT_EQ(t->user, "us@er");
  EXPECT_EQ(t->password, "pa ss");
  EXPECT_EQ(t->absoluteForm, "http://h/x");
}

TEST(ParseTarget, RefusesWhatCannotBeRequested) {
  const std::pair<std::string, std::string> cases[] = {
      {"/path", "unsupported protocol scheme \"\""},
      {"", "unsupported protocol scheme \"\""},
      {"ftp://h/x", "unsupported protocol scheme \"ftp\""},
      {"http:///path", "http: no Host in request URL"},
  };
  for (const auto& [url, cause] : cases) {
    auto t = parseTarget(url);
    ASSERT_FALSE(t.ok()) << url;
    EXPECT_EQ(t.error().text(), cause) << url;
  }
}

TEST(URLError, NamesMethodAndQuotedURLWithoutPassword) {
  struct Case {
    std::string method, url, cause, want;
  };
  const Case cases[] = {
      {"GET", "/path", "unsupported protocol scheme \"\"", "Get \"/path\": unsupported protocol scheme \"\""},
      {"POST", "http://u:secret@h/", "EOF", "Post \"http://u:***@h/\": EOF"},
      {"", "http://h/", "EOF", "Get \"http://h/\": EOF"},
      {"PROPFIND", "http://h/a\"b\n", "EOF", "Propfind \"http://h/a\\\"b\\n\": EOF"},
  };
  // The method keeps only its first capital, PROPFIND becoming Propfind, and an empty method reads
  // as Get.
  for (const auto& c : cases) {
    auto e = urlError(c.method, c.url, Error(c.cause, std::make_error_code(std::errc::timed_out)));
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.code(), std::errc::timed_out) << "the cause's code is kept";
  }
}

TEST(BasicAuthorization, EncodesUserAndPassword) {
  // user:pw is 7 bytes, two groups of three and one left over, hence 12 characters ending in ==.
  EXPECT_EQ(basicAuthorization("user", "pw"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace korvane::http::detail
