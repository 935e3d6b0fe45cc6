// The API token over a real connection: every API route and the metrics page refuse a request without
// it, accept it as a Bearer credential or as the "key" of a link, and follow a reload at once; the page's
// files, preflights and the listen address behave as without a token.

#include "client.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "fixture.hpp"
#include "support/blocking_socket.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::api::test {
namespace {

const std::string kToken = "t0k3n-of-the-test";
const std::string kRefused = R"({"message":"missing or wrong API token","success":false})" "\n";
// This answer comes from a handler, so a test that gets it knows that the request passed the token
// check.
const std::string kInvalidDevice = R"({"message":"invalid network device","success":false})" "\n";
// It must stay above kRoutes, which copies it during static initialization; objects in one source
// file are initialized in the order of their definitions.
const std::string kJSON = "Content-Type: application/json\r\n";

// The process's configuration holds `token` for the test's life.
class WithToken : public ::testing::Test {
 protected:
  void SetUp() override { useToken(kToken); }
  // The configuration is shared by the whole process. Storing a default one lets later tests that
  // send no token, such as the Metrics test, get their answers.
  void TearDown() override { GetLiveConfig().store(std::make_shared<const Config>()); }

  static void useToken(const std::string& token) {
    // A fresh Config replaces the stored one, so every setting other than the token goes back to
    // its default.
    auto config = std::make_shared<Config>();
    config->apiToken = token;
    GetLiveConfig().store(std::move(config));
  }
};

// The target may already carry a query. Each line in headers must end with "\r\n", since the tests
// append further header lines to it directly.
struct Route {
  std::string method;
  std::string target;
  std::string headers = "";
  std::string body = "";
};

// The unknown route and the doubled slash are here because the token check must come before
// routing: without a token they get the same 401 as a real route. The entry with a query exercises
// the "&" case when a key is appended.
const std::vector<Route> kRoutes = {
    {"GET", "/api/v1/list-devices"},
    {"POST", "/api/v1/reset-device-ip", kJSON, R"({"device_id":999})"},
    {"GET", "/api/v1/reset-proxy-ip-app?proxy_port=1"},
    {"POST", "/api/v1/reset-all-ip"},
    {"GET", "/api/v1/proxy-server"},
    {"GET", "/metrics"},
    {"GET", "/api/v1/no-such-route"},
    {"GET", "/api//v1/proxy-server"},
};

TEST_F(WithToken, EveryRouteRefusesARequestWithoutTheRightToken) {
  // The near misses rule out a partial comparison. substr(1) drops the first character, giving
  // "0k3n-of-the-test", and the next entry adds an "x" at the end. The last two carry the right
  // token but not the Bearer scheme.
  const std::vector<std::pair<const char*, std::string>> wrong = {
      {"no credentials", ""},
      {"wrong bearer", "Authorization: Bearer wrong\r\n"},
      {"token cut short", "Authorization: Bearer " + kToken.substr(1) + "\r\n"},
      {"token with more", "Authorization: Bearer " + kToken + "x\r\n"},
      {"another scheme", "Authorization: Basic " + kToken + "\r\n"},
      {"bare token", "Authorization: " + kToken + "\r\n"},
  };
  for (const Route& route : kRoutes) {
    for (const auto& [name, credentials] : wrong) {
      // Status, body and both headers are checked for each of the 48 pairs of route and
      // credentials, so the refusal must look the same everywhere.
      Reply r = roundTrip(serverPort(), request(route.method, route.target, route.headers + credentials, route.body));
      EXPECT_EQ(r.status, 401u) << route.target << ": " << name;
      EXPECT_EQ(r.body, kRefused) << route.target << ": " << name;
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << route.target << ": " << name;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << route.target << ": " << name;
    }
    // "/metrics" becomes "/metrics?key=wrong", while "/api/v1/reset-proxy-ip-app?proxy_port=1"
    // becomes "...?proxy_port=1&key=wrong".
    std::string sep = route.target.find('?') == std::string::npos ? "?" : "&";
    Reply r = roundTrip(serverPort(), request(route.method, route.target + sep + "key=wrong", route.headers, route.body));
    EXPECT_EQ(r.status, 401u) << route.target << ": wrong key";
  }
}

TEST_F(WithToken, TheTokenOpensEveryRouteAsBearerOrAsKey) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;  // "" : not checked
  };
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  // A 400 with kInvalidDevice counts as success here: the token was accepted, and the handler then
  // found no device for port 1 or id 999. The key is tried both before and after the other field,
  // since taking it out must leave a valid query either way. A wrong Bearer token does not spoil a
  // right key.
  for (const Case& c : std::vector<Case>{
           {"bearer", request("GET", "/api/v1/proxy-server", bearer), 200, ""},
           {"scheme in lower case", request("GET", "/api/v1/proxy-server", "Authorization: bearer " + kToken + "\r\n"),
            200, ""},
           {"key", request("GET", "/api/v1/proxy-server?key=" + kToken), 200, ""},
           {"metrics", request("GET", "/metrics", bearer), 200, ""},
           // The handler binds the query strictly: it must not see the key as a field of its own.
           {"link with key", request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=1&key=" + kToken), 400,
            kInvalidDevice},
           {"key first", request("GET", "/api/v1/reset-proxy-ip-app?key=" + kToken + "&proxy_port=1"), 400,
            kInvalidDevice},
           {"wrong bearer, right key", request("GET", "/api/v1/proxy-server?key=" + kToken, "Authorization: Bearer x\r\n"),
            200, ""},
           {"form body", request("POST", "/api/v1/reset-device-ip?key=" + kToken,
                                 "Content-Type: application/x-www-form-urlencoded\r\n", "device_id=999"),
            400, kInvalidDevice},
       }) {
    Reply r = roundTrip(serverPort(), c.request);
    // The body is printed on a mismatch because it holds the server's reason.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(WithToken, ThePageAndPreflightsNeedNoToken) {
  Reply page = roundTrip(serverPort(), request("GET", "/"));
  EXPECT_EQ(page.status, 200u);
  // The server behind serverPort() serves a small test tree, not the embedded page that
  // StartAPIServer delivers.
  EXPECT_EQ(page.body, "<!doctype html><title>Test page</title>");
  EXPECT_EQ(roundTrip(serverPort(), request("GET", "/assets/app.js")).status, 200u);

  // A browser sends no credentials in a preflight; the page's calls carry Authorization.
  Reply preflight = roundTrip(serverPort(), request("OPTIONS", "/api/v1/reset-all-ip",
                                                    "Origin: https://page.example\r\n"
                                                    "Access-Control-Request-Method: POST\r\n"
                                                    "Access-Control-Request-Headers: authorization, content-type\r\n"));
  EXPECT_EQ(preflight.status, 200u);
  // The comparison is exact: the names were asked for in lower case with a space between them, and
  // come back capitalized and without the space.
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Authorization,Content-Type");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");

  // The refusal reaches a cross-origin page, which then asks for the token.
  Reply refused = roundTrip(serverPort(), request("GET", "/api/v1/proxy-server", "Origin: https://page.example\r\n"));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(WithToken, AReloadedTokenAppliesToTheNextRequest) {
  // The same bytes are sent before and after the reload, so only the configuration can explain the
  // change from 200 to 401.
  const std::string old = request("GET", "/api/v1/proxy-server", "Authorization: Bearer " + kToken + "\r\n");
  Connection c("127.0.0.1", serverPort());
  c.send(old);
  EXPECT_EQ(c.read().status, 200u);
  // There is no wait after the store: the token must be looked up for each request, not once per
  // connection.
  useToken("the-next-token");
  c.send(old);  // the same keep-alive connection
  EXPECT_EQ(c.read().status, 401u);
  c.send(request("GET", "/api/v1/proxy-server", "Authorization: Bearer the-next-token\r\n"));
  EXPECT_EQ(c.read().status, 200u);
  // An empty token turns the check off, so the request below carries no credentials at all.
  useToken("");
  c.send(request("GET", "/api/v1/proxy-server"));
  EXPECT_EQ(c.read().status, 200u) << "no token configured: no token asked";
}

TEST(Metrics, ThePrometheusPageWithTheProcessSeries) {
  // The request has no token, so this test relies on the default configuration being in place.
  Reply r = roundTrip(serverPort(), request("GET", "/metrics"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4");
  // Each string ends with a newline, so the type must be the last word of its line.
  for (const char* line : {"# TYPE korvane_port_bytes_in_total counter\n", "# TYPE korvane_modem_rotations_total counter\n",
                           "# TYPE process_open_fds gauge\n", "# TYPE process_resident_memory_bytes gauge\n",
                           "# TYPE korvane_uptime_seconds gauge\n"}) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << " in:\n" << r.body;
  }
}

// Whether a TCP connection to host:port is accepted.
bool accepts(const std::string& host, uint16_t port) {
  // Nothing is sent, and the connection is dropped on return. The kernel completes the handshake
  // for a listening socket by itself, so no accept call has to be running.
  return loopback::BlockingTcp::connect({host, port}).valid();
}

TEST(ListenAddress, TheServerTakesOnlyTheConfiguredAddress) {
  REQUIRE_ISOLATION();  // 127.0.0.2 is another loopback address of the namespace's own lo
  struct Case {
    const char* address;  // "" : every address
    bool on1, on2;
  };
  for (const Case& c : std::initializer_list<Case>{{"", true, true}, {"127.0.0.1", true, false}, {"127.0.0.2", false, true}}) {
    std::optional<Address> address;
    // For "" the optional stays empty, which makes listenAPI take every address.
    if (*c.address) address = Address::parse(c.address);
    // Port 0 gives each case a port chosen by the kernel. No server is started on the acceptor; it
    // only has to stay open while both addresses are tried, and it closes at the end of the pass.
    auto acceptor = listenAPI(ioContext().get_executor(), 0, address);
    ASSERT_TRUE(acceptor.ok()) << c.address;
    uint16_t port = acceptor->local_endpoint().port();
    EXPECT_EQ(accepts("127.0.0.1", port), c.on1) << c.address;
    EXPECT_EQ(accepts("127.0.0.2", port), c.on2) << c.address;
  }
}

}  // namespace
}  // namespace korvane::api::test
