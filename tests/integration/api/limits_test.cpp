// What a client can take from the API server: oversized header fields and targets are refused without
// harm to the next request, idle and half-sent connections are closed, the number of connections is
// capped, and a large form body is decoded while other requests are served.

#include "client.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::api::test {
namespace {

using namespace std::chrono_literals;

// The server still answers a plain request on a fresh connection.
void expectServing(uint16_t port, const std::string& after) {
  Reply next = roundTrip(port, request("GET", "/api/v1/proxy-server"));
  EXPECT_EQ(next.status, 200u) << "after " << after;
}

TEST(Limits, OversizedFieldsAreRefusedAndTheServerGoesOn) {
  const std::string chunkedHead = "POST /api/v1/reset-device-ip HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    unsigned status;
  } cases[] = {
      {"value of 65,000 bytes passes", request("GET", "/api/v1/proxy-server", "X-Pad: " + std::string(65000, 'a') + "\r\n"),
       200},
      {"value of 65,534 bytes", request("GET", "/api/v1/proxy-server", "X-Pad: " + std::string(65534, 'a') + "\r\n"), 431},
      {"value of 1 MiB less a little", request("GET", "/", "X-Pad: " + std::string(1000000, 'a') + "\r\n"), 431},
      {"name of 70,000 bytes", request("GET", "/", std::string(70000, 'n') + ": 1\r\n"), 431},
      {"trailer of 70,000 bytes", chunkedHead + "b\r\ndevice_id=1\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n",
       431},
      {"target too long to redirect to", request("GET", "//" + std::string(70000, 'p')), 414},
  };
  for (const auto& c : cases) {
    Connection conn("127.0.0.1", serverPort());
    conn.send(c.raw);
    EXPECT_EQ(conn.read().status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(conn.closedByPeer()) << c.name;
    }
    expectServing(serverPort(), c.name);
  }
}

TEST(Limits, IdleAndHalfSentConnectionsAreClosedAtTheLimit) {
  const uint16_t port = startServer({.idle = 500ms, .connections = 256});
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent from the start", ""},
      {"half a head", "GET /api/v1/proxy-server HTTP/1.1\r\nHost: x\r\nX-Pa"},
      {"head without its body", "POST /api/v1/reset-device-ip HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\ndevice"},
  };
  for (const auto& c : cases) {
    Connection conn("127.0.0.1", port);
    if (!c.sent.empty()) conn.send(c.sent);
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
  // Idle between two requests: served, then closed.
  Connection keptAlive("127.0.0.1", port);
  keptAlive.send(request("GET", "/api/v1/proxy-server"));
  EXPECT_EQ(keptAlive.read().status, 200u);
  EXPECT_TRUE(keptAlive.closedByPeer());
}

TEST(Limits, ConnectionsBeyondTheCapAreAnswered503UntilOneCloses) {
  const uint16_t port = startServer({.idle = std::chrono::minutes(1), .connections = 3});
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Connection>("127.0.0.1", port));
    held.back()->send(request("GET", "/api/v1/proxy-server"));
    ASSERT_EQ(held.back()->read().status, 200u);
  }
  {
    Connection surplus("127.0.0.1", port);
    surplus.send(request("GET", "/api/v1/proxy-server"));
    Reply refused = surplus.read();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_TRUE(surplus.closedByPeer());
  }
  held.pop_back();
  // The server notices the close on its own time; a few tries at most.
  unsigned status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status = roundTrip(port, request("GET", "/api/v1/proxy-server")).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200u);
  // The held connections are served as before.
  held.front()->send(request("GET", "/api/v1/proxy-server"));
  EXPECT_EQ(held.front()->read().status, 200u);
}

// The test server runs on one event-loop thread, so a decoding that held that thread would hold every
// other request until it ended. The form's last byte is sent only once the server has read the rest,
// so decoding starts right after it, while the other requests come.
TEST(Limits, OtherRequestsAreServedWhileALargeFormIsDecoded) {
  std::string body = "device_id=1";
  for (int i = 0; body.size() < (10u << 20) - 16; ++i) body += "&f" + std::to_string(i) + "=";
  const std::string raw =
      request("POST", "/api/v1/reset-device-ip", "Content-Type: application/x-www-form-urlencoded\r\n", body);
  Connection large("127.0.0.1", serverPort());
  large.send(raw.substr(0, raw.size() - 1));
  for (int attempt = 0; attempt < 500 && large.unreadByServer() != 0; ++attempt) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(large.unreadByServer(), 0u);
  large.send(raw.substr(raw.size() - 1));
  int servedMeanwhile = 0;
  while (servedMeanwhile < 3 && !large.answerArrived()) {
    EXPECT_EQ(roundTrip(serverPort(), request("GET", "/api/v1/proxy-server")).status, 200u);
    ++servedMeanwhile;
  }
  EXPECT_EQ(servedMeanwhile, 3);
  Reply decoded = large.read();
  EXPECT_EQ(decoded.status, 500u);
  EXPECT_TRUE(decoded.body.starts_with(R"({"message":"schema: invalid path \"f0\" (and )")) << decoded.body.substr(0, 200);
}

}  // namespace
}  // namespace korvane::api::test
