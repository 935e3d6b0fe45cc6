/*
 * Checks the rules for following redirects, from single steps up to a whole chain. The free
 * functions resolve a Location, choose the next method and compare hosts. The chain combines these
 * into a decision: follow with a new request, hand the response back, or fail. It is built from
 * the first request and keeps state between calls, so each call is given the request that was just
 * answered together with its response. No network is involved; a stub supplies the response heads.
 */
#include "http/redirect.hpp"

#include <gtest/gtest.h>

namespace korvane::http::detail {
namespace {

TEST(ResolveLocation, ResolvesAgainstTheRequestURL) {
  const std::string base = "http://h:81/a/b/c?q=1";
  // A bare name replaces the last path segment, so d gives /a/b/d, and a query alone keeps the
  // path. Two leading slashes keep only the scheme, dropping even port 81. The fragment is removed
  // and a blank is percent-encoded.
  const std::pair<std::string, std::string> cases[] = {
      {"/x", "http://h:81/x"},
      {"d", "http://h:81/a/b/d"},
      {"../d?e=1", "http://h:81/a/d?e=1"},
      {"?z=2", "http://h:81/a/b/c?z=2"},
      {"//other/x", "http://other/x"},
      {"https://o.test/p#frag", "https://o.test/p"},
      {"/with space", "http://h:81/with%20space"},
  };
  for (const auto& [location, want] : cases) {
    auto got = resolveLocation(base, location);
    ASSERT_TRUE(got.ok()) << location << ": " << got.error();
    EXPECT_EQ(*got, want) << location;
  }
}

TEST(ResolveLocation, ReportsALocationThatIsNoURL) {
  auto got = resolveLocation("http://h/", "http://[bad/");
  ASSERT_FALSE(got.ok());
  // Only the start is compared; the parser's own reason follows the colon.
  EXPECT_TRUE(got.error().text().starts_with("failed to parse Location header \"http://[bad/\": ")) << got.error();
}

TEST(RedirectBehavior, FollowsGoRules) {
  struct Case {
    std::string method;
    int status;
    bool replayable;
    std::optional<std::string> nextMethod;
    bool keepBody;
  };
  // 301, 302 and 303 turn every method but GET and HEAD into GET and drop the body, so a body that
  // cannot be sent again does no harm there. 307 and 308 repeat method and body and need it to be
  // replayable. The remaining codes are not followed.
  const Case cases[] = {
      {"GET", 301, true, "GET", false},   {"HEAD", 302, true, "HEAD", false}, {"POST", 303, true, "GET", false},
      {"PUT", 301, true, "GET", false},   {"DELETE", 302, true, "GET", false}, {"POST", 307, true, "POST", true},
      {"PUT", 308, true, "PUT", true},    {"POST", 308, false, std::nullopt, false},
      {"POST", 302, false, "GET", false}, {"GET", 304, true, std::nullopt, false},
      {"GET", 300, true, std::nullopt, false}, {"GET", 200, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    auto step = redirectBehavior(c.method, c.status, c.replayable);
    ASSERT_EQ(step.has_value(), c.nextMethod.has_value());
    if (!step) continue;
    EXPECT_EQ(step->method, *c.nextMethod);
    EXPECT_EQ(step->keepBody, c.keepBody);
  }
}

TEST(IsDomainOrSubdomain, MatchesTheHostAndItsSubdomainsOnly) {
  EXPECT_TRUE(isDomainOrSubdomain("a.test", "a.test"));
  EXPECT_TRUE(isDomainOrSubdomain("x.A.test", "a.TEST"));
  // The suffix must begin after a dot, or xa.test would count as part of a.test.
  EXPECT_FALSE(isDomainOrSubdomain("xa.test", "a.test"));
  EXPECT_FALSE(isDomainOrSubdomain("a.test", "x.a.test"));
  EXPECT_FALSE(isDomainOrSubdomain("b.test", "a.test"));
  // An IPv6 literal is not a subdomain of its own tail.
  EXPECT_FALSE(isDomainOrSubdomain("::1", ":1"));
}

// A response head only; the chain never reads a body.
class HeadOnly : public Response {
 public:
  // Location is added even when empty, so an empty string stands for a response that names no
  // target.
  HeadOnly(int code, std::string location) {
    status = code;
    headers.add("Location", std::move(location));
  }
  // Zero bytes read means the end of the body.
  awaitable<Result<size_t>> read(std::span<char>) override { co_return size_t{0}; }
};

// Carries a body, two credential headers and one ordinary header, so that a test can tell which of
// them survive a redirect.
Request firstRequest() {
  Request r;
  r.method = "POST";
  r.url = "https://a.test/start";
  r.body = "payload";
  r.headers.add("Authorization", "Bearer t");
  r.headers.add("Cookie", "k=v");
  r.headers.add("X-Keep", "1");
  return r;
}

TEST(RedirectChain, BuildsTheNextRequestFromTheFirst) {
  RedirectChain chain(firstRequest(), 10);
  Request current = firstRequest();
  auto d = chain.next(current, HeadOnly(307, "/again?x=1"));
  ASSERT_EQ(d.kind, RedirectChain::Decision::Follow);
  EXPECT_EQ(d.next.method, "POST");
  // The relative location is resolved against the URL of the current request.
  EXPECT_EQ(d.next.url, "https://a.test/again?x=1");
  EXPECT_EQ(d.next.body, "payload");
  EXPECT_EQ(d.next.headers.get("Authorization"), "Bearer t");
  EXPECT_EQ(d.next.headers.get("Referer"), "https://a.test/start");

  // The request just built becomes the current one. A 303 turns the POST into a GET without a
  // body, and the Referer set by the first step must not be carried over.
  d = chain.next(d.next, HeadOnly(303, "http://sub.a.test/x"));
  ASSERT_EQ(d.kind, RedirectChain::Decision::Follow);
  EXPECT_EQ(d.next.method, "GET");
  EXPECT_TRUE(d.next.body.empty());
  EXPECT_EQ(d.next.headers.get("Cookie"), "k=v") << "a subdomain keeps credentials";
  EXPECT_FALSE(d.next.headers.has("Referer")) << "no Referer from https to http";
}

TEST(RedirectChain, DropsCredentialsForGoodOnceTheChainLeavesTheHost) {
  RedirectChain chain(firstRequest(), 10);
  auto away = chain.next(firstRequest(), HeadOnly(302, "https://b.test/"));
  ASSERT_EQ(away.kind, RedirectChain::Decision::Follow);
  EXPECT_FALSE(away.next.headers.has("Authorization"));
  EXPECT_FALSE(away.next.headers.has("Cookie"));
  EXPECT_EQ(away.next.headers.get("X-Keep"), "1");
  // Going back to the first host does not restore the credentials. The chain has to remember that
  // it left, because the first request it was built from still holds them.
  auto back = chain.next(away.next, HeadOnly(302, "https://a.test/home"));
  ASSERT_EQ(back.kind, RedirectChain::Decision::Follow);
  EXPECT_FALSE(back.next.headers.has("Authorization"));
  EXPECT_FALSE(back.next.headers.has("Cookie"));
}

TEST(RedirectChain, KeepsACallersHostHeaderForRelativeLocationsOnly) {
  Request r;
  r.url = "http://10.0.0.1/start";
  r.headers.add("Host", "virtual.test");
  RedirectChain chain(r, 10);
  auto relative = chain.next(r, HeadOnly(302, "/next"));
  EXPECT_EQ(relative.next.headers.get("Host"), "virtual.test");
  // An absolute location names its own host, so the caller's override would send the wrong one.
  auto absolute = chain.next(r, HeadOnly(302, "http://10.0.0.2/next"));
  EXPECT_FALSE(absolute.next.headers.has("Host"));
}

TEST(RedirectChain, HandsBackWhatItCannotOrNeedNotFollow) {
  Request streamed = firstRequest();
  streamed.body.clear();
  // With the body string cleared, the reader is the only source of the body, and a stream can be
  // read just once.
  streamed.bodyReader = std::make_shared<HeadOnly>(200, "");
  const std::pair<Request, HeadOnly> cases[] = {
      {firstRequest(), HeadOnly(302, "")},   // no Location
      {firstRequest(), HeadOnly(304, "/x")}, // not a redirect
      {streamed, HeadOnly(307, "/x")},       // the body cannot be sent again
  };
  for (const auto& [request, response] : cases) {
    RedirectChain chain(request, 10);
    EXPECT_EQ(chain.next(request, response).kind, RedirectChain::Decision::Return) << response.status;
  }
}

TEST(RedirectChain, StopsAfterTheLimitNamingTheLocation) {
  Request r;
  r.url = "http://h/0";
  RedirectChain chain(r, 3);
  // With a limit of 3 the redirects to /1, /2 and /3 are followed and the one to /4 fails.
  for (int i = 1; i <= 3; ++i) {
    auto d = chain.next(r, HeadOnly(302, "/" + std::to_string(i)));
    ASSERT_EQ(d.kind, RedirectChain::Decision::Follow) << i;
    r = d.next;
  }
  auto d = chain.next(r, HeadOnly(302, "/4"));
  ASSERT_EQ(d.kind, RedirectChain::Decision::Fail);
  EXPECT_EQ(d.error->text(), "stopped after 3 redirects");
  EXPECT_EQ(d.errorURL, "/4");
}

}  // namespace
}  // namespace korvane::http::detail
