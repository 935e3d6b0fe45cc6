// What clients get from the router, the CORS filter and the page's file handler, over a real
// connection to the server.

#include "client.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::api::test {
namespace {

// A header the answer must carry with this value, or (value nullopt) must not carry.
struct Want {
  std::string name;
  // Here nullopt demands that the header be absent, which differs from an empty string, a header
  // present without a value.
  std::optional<std::string> value;
};

// A case without a body or header expectation leaves that part of the answer unchecked; the status
// is compared in each case.
struct Case {
  const char* name;
  std::string request;
  unsigned status;
  std::optional<std::string> body;  // nullopt: not checked
  std::vector<Want> headers = {};
};

// The line feed is part of the body and is compared with it.
const std::string kNotFound = "404 page not found\n";
const std::string kTextPlain = "text/plain; charset=utf-8";
// Ends in CRLF, so further header lines can be appended directly.
const std::string kOrigin = "Origin: https://page.example\r\n";

// Compares one answer with its case and carries on after a mismatch, so a single run shows all
// that differs in it.
void check(const Case& c, const Reply& r) {
  EXPECT_EQ(r.status, c.status) << c.name;
  if (c.body) {
    EXPECT_EQ(r.body, *c.body) << c.name;
  }
  for (const auto& want : c.headers) {
    // Both sides are optionals, so one comparison covers both demands: a value must match exactly,
    // and nullopt equals only a header that is missing.
    EXPECT_EQ(r.header(want.name), want.value) << c.name << ": header " << want.name;
  }
}

void runAll(std::initializer_list<Case> cases) {
  // Each request goes out on its own connection, so the cases do not depend on their order.
  for (const auto& c : cases) check(c, roundTrip(serverPort(), c.request));
}

// The status shows who answered. A GET that matches no API route falls through to the page files
// and ends in 404, while another method without a route for its path gets 405 with an empty body.
// So GET /api/v1/reset-all-ip is a missing file, but POST /api/v1/list-devices is a wrong method.
TEST(Routes, ApiPathsMatchExactlyAndOnlyTheirMethod) {
  // HEAD is not served by the GET routes, so even the page answers it with 405. The path is
  // matched after decoding: %2D is a hyphen, so proxy%2Dserver reaches the proxy listing.
  runAll({
      {"trailing slash goes to the files", request("GET", "/api/v1/list-devices/"), 404, kNotFound,
       {{"Content-Type", kTextPlain}}},
      {"GET of a POST-only path goes to the files", request("GET", "/api/v1/reset-all-ip"), 404, kNotFound},
      {"GET of the other POST-only path", request("GET", "/api/v1/reset-device-ip"), 404, kNotFound},
      {"POST of a GET path", request("POST", "/api/v1/list-devices"), 405, "",
       {{"Content-Length", "0"}, {"Content-Type", std::nullopt}}},
      {"POST of the app reset path", request("POST", "/api/v1/reset-proxy-ip-app"), 405, ""},
      {"DELETE of an API path", request("DELETE", "/api/v1/proxy-server"), 405, ""},
      {"HEAD of the page", request("HEAD", "/"), 405, ""},
      {"PUT of a path no route names", request("PUT", "/nothing"), 405, ""},
      {"method names are case-sensitive", request("get", "/api/v1/proxy-server"), 405, ""},
      {"percent-encoded API path", request("GET", "/api/v1/proxy%2Dserver"), 200, std::nullopt,
       {{"Content-Type", "application/json"}}},
  });
}

// The path is cleaned before routing, so PUT //x is redirected instead of refused with 405. In
// /api/v1/../v1/./proxy-server the two dots remove the first v1 and the single dot is dropped,
// which leaves /api/v1/proxy-server.
TEST(Routes, UncleanPathsRedirectPermanentlyKeepingTheQuery) {
  // The query is passed on as it came, with x=%20 still encoded. In the path %3F must stay
  // escaped, because a bare question mark in the Location would start a query.
  runAll({
      {"doubled slash", request("GET", "/api/v1//list-devices"), 301, "",
       {{"Location", "/api/v1/list-devices"}, {"Content-Length", "0"}}},
      {"query kept", request("GET", "/api/v1//reset-proxy-ip-app?proxy_port=10001&x=%20"), 301, "",
       {{"Location", "/api/v1/reset-proxy-ip-app?proxy_port=10001&x=%20"}}},
      {"dot segments", request("GET", "/api/v1/../v1/./proxy-server"), 301, "", {{"Location", "/api/v1/proxy-server"}}},
      {"above the root", request("GET", "/../index.html"), 301, "", {{"Location", "/index.html"}}},
      {"trailing slash kept", request("POST", "/api//v1/"), 301, "", {{"Location", "/api/v1/"}}},
      {"escaped in the Location", request("GET", "//a%20b%3F"), 301, "", {{"Location", "/a%20b%3F"}}},
      {"before the method is looked at", request("PUT", "//x"), 301, "", {{"Location", "/x"}}},
  });
}

// Unlike the router's redirects, those of the file handler are relative to the requested path.
// From /docs, "docs/" leads to /docs/; from /assets/app.js/, "../app.js" leads back to
// /assets/app.js. Paths are looked up below dist, so secret.txt is not found although the test
// tree holds it.
TEST(PageFiles, ServedLikeAWebRoot) {
  // Expected bodies repeat the contents of kTestTree, so the two must change together. The blob's
  // length is given because its first byte is zero, which would otherwise end the string at once.
  // Files without a known extension are typed by content: the empty one is plain text, the binary
  // one an octet stream.
  runAll({
      {"root serves index.html", request("GET", "/"), 200, "<!doctype html><title>Test page</title>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"index.html by name redirects to its directory", request("GET", "/index.html?v=1"), 301, "",
       {{"Location", "./?v=1"}}},
      {"nested index.html by name", request("GET", "/docs/index.html"), 301, "", {{"Location", "./"}}},
      {"directory without slash", request("GET", "/docs"), 301, "", {{"Location", "docs/"}}},
      {"directory with slash serves its index", request("GET", "/docs/"), 200, "<p>docs</p>"},
      {"file with slash", request("GET", "/assets/app.js/"), 301, "", {{"Location", "../app.js"}}},
      {"script", request("GET", "/assets/app.js"), 200, "console.log('app')",
       {{"Content-Type", "text/javascript; charset=utf-8"}}},
      {"stylesheet", request("GET", "/assets/style.css"), 200, "body{}", {{"Content-Type", "text/css; charset=utf-8"}}},
      {"image", request("GET", "/assets/logo.svg"), 200, "<svg/>", {{"Content-Type", "image/svg+xml"}}},
      {"empty placeholder", request("GET", "/.keep"), 200, "", {{"Content-Type", kTextPlain}}},
      {"no extension, binary", request("GET", "/blob"), 200, std::string("\x00\x01\x02", 3),
       {{"Content-Type", "application/octet-stream"}}},
      {"missing file", request("GET", "/favicon.ico"), 404, kNotFound,
       {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}}},
      {"nothing outside dist", request("GET", "/secret.txt"), 404, kNotFound},
      {"directory listing", request("GET", "/assets/"), 200, std::nullopt, {{"Content-Type", "text/html; charset=utf-8"}}},
  });
}

// Looks for each link separately, so neither the order of the entries nor the markup around them
// is fixed by this test.
TEST(PageFiles, DirectoryWithoutIndexListsItsEntries) {
  Reply r = roundTrip(serverPort(), request("GET", "/assets/"));
  for (const char* name : {"app.js", "logo.svg", "style.css"}) {
    EXPECT_NE(r.body.find("<a href=\"" + std::string(name) + "\">" + name + "</a>"), std::string::npos) << r.body;
  }
}

// The filter answers OPTIONS itself, so the path need not exist: /x and /nothing get 200 as well.
// Without an Origin, or with an empty one, the answer is a bare 200 that grants nothing.
TEST(CORS, PreflightsAreAnsweredByTheFilter) {
  // Left open after the colon: each case appends the method and its CRLF, then any further header
  // lines.
  const std::string preflight = kOrigin + "Access-Control-Request-Method: ";
  // Each refusal has its own status: 400 when the requested method is missing, 405 when it is
  // empty or not allowed, 403 for a header outside the list. The refusals checked for it carry no
  // Access-Control-Allow-Origin. A granted POST is not named back, while DELETE and OPTIONS are.
  // Requested headers are split at commas, trimmed and matched without regard to case; empty items
  // are skipped and duplicates kept, so "content-type , Content-Type" returns
  // "Content-Type,Content-Type".
  runAll({
      {"allowed header, simple method", request("OPTIONS", "/api/v1/reset-device-ip",
                                                preflight + "POST\r\nAccess-Control-Request-Headers: content-type\r\n"),
       200, "",
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Allow-Methods", std::nullopt},
        {"Vary", std::nullopt},
        {"Access-Control-Max-Age", std::nullopt},
        {"Access-Control-Allow-Credentials", std::nullopt},
        {"Access-Control-Expose-Headers", std::nullopt}}},
      {"non-simple method named back", request("OPTIONS", "/api/v1/reset-device-ip",
                                               preflight + "DELETE\r\nAccess-Control-Request-Headers: content-type\r\n"),
       200, "",
       {{"Access-Control-Allow-Methods", "DELETE"}, {"Access-Control-Allow-Headers", "Content-Type"}}},
      {"OPTIONS as the requested method", request("OPTIONS", "/x", preflight + "OPTIONS\r\n"), 200, "",
       {{"Access-Control-Allow-Methods", "OPTIONS"}, {"Access-Control-Allow-Headers", std::nullopt}}},
      {"simple headers need no permission",
       request("OPTIONS", "/", preflight + "GET\r\nAccess-Control-Request-Headers: accept, ORIGIN,,Accept-Language\r\n"),
       200, "", {{"Access-Control-Allow-Headers", std::nullopt}, {"Access-Control-Allow-Origin", "*"}}},
      {"allowed headers joined without spaces",
       request("OPTIONS", "/", preflight + "POST\r\nAccess-Control-Request-Headers: content-type , Content-Type\r\n"), 200,
       "", {{"Access-Control-Allow-Headers", "Content-Type,Content-Type"}}},
      {"method outside the list", request("OPTIONS", "/api/v1/reset-device-ip", preflight + "PUT\r\n"), 405, "",
       {{"Access-Control-Allow-Origin", std::nullopt}}},
      {"method compared exactly", request("OPTIONS", "/", preflight + "post\r\n"), 405, ""},
      {"empty method", request("OPTIONS", "/", preflight + "\r\n"), 405, ""},
      {"header outside the list",
       request("OPTIONS", "/", preflight + "POST\r\nAccess-Control-Request-Headers: content-type, x-token\r\n"), 403, "",
       {{"Access-Control-Allow-Origin", std::nullopt}, {"Access-Control-Allow-Headers", std::nullopt}}},
      {"no requested method", request("OPTIONS", "/api/v1/reset-device-ip", kOrigin), 400, "",
       {{"Access-Control-Allow-Origin", std::nullopt}}},
      {"no origin", request("OPTIONS", "/api/v1/reset-device-ip", "Access-Control-Request-Method: PUT\r\n"), 200, "",
       {{"Access-Control-Allow-Origin", std::nullopt}, {"Content-Length", "0"}}},
      {"empty origin", request("OPTIONS", "/nothing", "Origin: \r\n"), 200, "",
       {{"Access-Control-Allow-Origin", std::nullopt}}},
  });
}

// Outside preflights the filter only adds its header and leaves the decision to the router, so
// redirects and errors carry it too. A PUT with an Origin gets the router's 405 with
// Access-Control-Allow-Origin, whereas a preflight asking for PUT gets a 405 without it.
TEST(CORS, CrossOriginRequestsReachTheRouterWithTheOriginHeader) {
  // The last case sends no Origin and so gets no CORS header, which shows that the header depends
  // on the request and is not added to every answer.
  runAll({
      {"API answer", request("GET", "/api/v1/proxy-server", kOrigin), 200, std::nullopt,
       {{"Access-Control-Allow-Origin", "*"}, {"Vary", std::nullopt}}},
      {"redirect", request("GET", "/api/v1//proxy-server", kOrigin), 301, "",
       {{"Access-Control-Allow-Origin", "*"}, {"Location", "/api/v1/proxy-server"}}},
      {"wrong method", request("POST", "/api/v1/list-devices", kOrigin), 405, "", {{"Access-Control-Allow-Origin", "*"}}},
      {"method outside the CORS list still routed", request("PUT", "/api/v1/list-devices", kOrigin), 405, "",
       {{"Access-Control-Allow-Origin", "*"}}},
      {"missing file", request("GET", "/missing", kOrigin), 404, kNotFound, {{"Access-Control-Allow-Origin", "*"}}},
      {"same-origin request", request("GET", "/api/v1/proxy-server"), 200, std::nullopt,
       {{"Access-Control-Allow-Origin", std::nullopt}}},
  });
}

}  // namespace
}  // namespace korvane::api::test
