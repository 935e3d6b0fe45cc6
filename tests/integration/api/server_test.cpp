// The server's start-up lines and listen failures, its connections (keep-alive, both address
// families, 100-continue, refused requests) and the missing page tree.

#include "api/http.hpp"
#include "client.hpp"
#include "core/runtime.hpp"
#include "fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace korvane::api::test {
namespace {

// A port nothing listens on right now.
uint16_t freePort() {
  // Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, so the
  // number is only a snapshot and should be used at once.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v6::any(), 0});
  return a.local_endpoint().port();
}

// The log lines (without their date and time) that StartAPIServer(port) writes before it returns.
std::vector<std::string> startAndCollectLines(uint64_t port) {
  ::testing::internal::CaptureStderr();
  // The get() blocks until the coroutine has finished, so another thread must be running
  // ioContext(). It also rethrows an exception from the coroutine. The capture covers the whole
  // process, so a line logged by other code meanwhile would be collected too.
  asio::co_spawn(ioContext(), StartAPIServer(port), asio::use_future).get();
  std::string captured = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < captured.size()) {
    size_t end = captured.find('\n', pos);
    std::string line = captured.substr(pos, end - pos);
    // A last line without a newline gives npos: substr then clamps to the end of the text, and pos
    // moves to the end so that the loop stops.
    pos = end == std::string::npos ? captured.size() : end + 1;
    // "YYYY/MM/DD HH:MM:SS " comes first.
    if (line.size() > 20) lines.push_back(line.substr(20));
  }
  return lines;
}

TEST(StartAPIServer, ServesThePageAndTellsWhereAfterTwoSeconds) {
  uint16_t port = freePort();
  const std::string p = std::to_string(port);
  // The whole vector is compared, so an extra, missing or reordered line fails the test.
  EXPECT_EQ(startAndCollectLines(port),
            (std::vector<std::string>{"Starting API server at port " + p, "Started API server at port " + p,
                                      "Access the proxy management page here: http://localhost:" + p}));
  // StartAPIServer has already returned here; the server must go on serving in the background.
  Reply page = roundTrip(port, request("GET", "/"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>Korvane Proxy Server</title>"), std::string::npos);
}

TEST(StartAPIServer, PortInUseIsLoggedAndTheStartLinesStillFollow) {
  asio::io_context io;
  // The constructor binds and listens, and holder stays open to the end of the test, so the
  // server's own bind to the port has to fail.
  tcp::acceptor holder(io, {asio::ip::address_v6::any(), 0});
  const unsigned port = holder.local_endpoint().port();
  const std::string p = std::to_string(port);
  EXPECT_EQ(startAndCollectLines(port),
            (std::vector<std::string>{"Starting API server at port " + p,
                                      "API server has stopped: listen tcp :" + p + ": bind: Address already in use",
                                      "Started API server at port " + p,
                                      "Access the proxy management page here: http://localhost:" + p}));
}

TEST(StartAPIServer, PortAboveTheRangeFailsAtListen) {
  // Each value would look like a usable port if it were narrowed to 16 bits: 65536 and 4294967296
  // become 0, 70000 becomes 4464 and UINT64_MAX becomes 65535. The check must therefore see the
  // full number, which the log lines also print unchanged.
  for (uint64_t port : {uint64_t{65536}, uint64_t{70000}, uint64_t{4294967296}, UINT64_MAX}) {
    const std::string p = std::to_string(port);
    EXPECT_EQ(startAndCollectLines(port),
              (std::vector<std::string>{"Starting API server at port " + p,
                                        "API server has stopped: listen tcp :" + p + ": invalid port",
                                        "Started API server at port " + p,
                                        "Access the proxy management page here: http://localhost:" + p}));
  }
}

TEST(RunAPIServer, EndsTheProcessWithoutAPageTree) {
  // The only file lies under "page/", so the tree has no "dist" directory to serve. EXPECT_EXIT
  // runs the block in a child process, which keeps the exit from ending the test program.
  const EmbeddedFile noDist[] = {{"page/index.html", "x"}};
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::co_spawn(io, runAPIServer(0, noDist), asio::detached);
        io.run();
      },
      ::testing::ExitedWithCode(1), "cannot start UI server");
}

TEST(Connections, KeepAliveServesSeveralRequestsInOrder) {
  Connection c("127.0.0.1", serverPort());
  // All three requests are sent before the first answer is read. Their different outcomes (200,
  // 405, the style sheet) show that the answers keep the order of the requests.
  c.send(request("GET", "/api/v1/proxy-server") + request("POST", "/api/v1/list-devices") +
         request("GET", "/assets/style.css"));
  EXPECT_EQ(c.read().status, 200u);
  EXPECT_EQ(c.read().status, 405u);
  Reply third = c.read();
  EXPECT_EQ(third.status, 200u);
  EXPECT_EQ(third.body, "body{}");
  // The refused method in the middle must not have ended the connection.
  c.send(request("GET", "/.keep"));
  EXPECT_EQ(c.read().status, 200u);
}

TEST(Connections, CloseWhenTheClientAsks) {
  Connection c("127.0.0.1", serverPort());
  c.send(request("GET", "/", "Connection: close\r\n"));
  Reply r = c.read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Connections, IPv6ClientsReachTheSamePort) {
  REQUIRE_ISOLATION();
  Connection c("::1", serverPort());
  c.send(request("GET", "/api/v1/proxy-server"));
  EXPECT_EQ(c.read().status, 200u);
}

TEST(Connections, BodyIsRequestedWhenTheClientWaitsForContinue) {
  Connection c("127.0.0.1", serverPort());
  // Only the head is sent, so the server has to answer 100 before it has any body. The 11
  // announced bytes are exactly "device_id=z".
  c.send("POST /api/v1/reset-device-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(c.read().status, 100u);
  c.send("device_id=z");
  // The final answer complains about the value "z", which shows that the late body reached the
  // form parser.
  Reply r = c.read();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"message":"schema: error converting value for \"device_id\"","success":false})" "\n");
}

TEST(Connections, UnreadableRequestsAreRefusedAndClosed) {
  const struct {
    const char* name;
    std::string raw;
    unsigned status;
  } cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"body too large to hold", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    // Each case needs a connection of its own, because the server closes it after refusing. In the
    // 413 case no body byte is ever sent: the announced length alone is enough.
    Connection conn("127.0.0.1", serverPort());
    conn.send(c.raw);
    EXPECT_EQ(conn.read().status, c.status) << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
}

}  // namespace
}  // namespace korvane::api::test
