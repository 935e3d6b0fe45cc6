// What a client owes a proxy port comes within a deadline, or the port closes the connection: a client
// that stops halfway holds no descriptor for longer than that. The port here has short limits
// (shortLimits()); the service's are the PortLimits defaults.

#include "fixtures.hpp"
#include "support/lab_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace korvane::proxytest {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string getPeer(const Origin& origin) {
  return "GET " + origin.url("/peer") + " HTTP/1.1\r\nHost: " + origin.endpoint().String() + "\r\n\r\n";
}

TEST(Deadlines, AClientThatStopsHalfwayIsClosedAtItsDeadline) {
  const auto& limits = shortLimits();
  Port port = openPortWithShortLimits("127.0.0.2");
  Origin origin;
  struct Case {
    std::string name;
    // Sent first and answered (the answer ends with `exchangeAnswer`), then the unfinished part.
    std::string exchange;
    std::string exchangeAnswer;
    std::string unfinished;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"half a request head", "", "", "GET " + origin.url("/peer") + " HTTP/1.1\r\nHost: x\r\n", limits.requestHead},
      {"half a SOCKS5 greeting", "", "", "\x05\x03\x00"s, limits.socksGreeting},
      {"half a SOCKS5 request", "\x05\x01\x00"s, "\x05\x00"s, "\x05\x01\x00\x01\x7f"s, limits.socksRequest},
      {"a kept-alive connection that goes silent", getPeer(origin), "\r\n\r\n127.0.0.2", "", limits.keepAliveIdle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.valid());
    auto before = Clock::now();
    ASSERT_TRUE(conn.send(c.exchange));
    if (!c.exchangeAnswer.empty()) EXPECT_TRUE(conn.readUntil(c.exchangeAnswer).ends_with(c.exchangeAnswer));
    ASSERT_TRUE(conn.send(c.unfinished));
    auto rest = conn.readToEnd(c.deadline + 5s);
    ASSERT_TRUE(rest) << "still open " << (c.deadline + 5s).count() << " ms later";
    EXPECT_EQ(*rest, "") << "closed without a word";
    EXPECT_GE(Clock::now() - before, c.deadline) << "closed before its deadline";
  }
}

// A head that keeps trickling in is still due within its deadline from its first byte.
TEST(Deadlines, AHeadSentByteByByteMustStillBeCompleteInTime) {
  const auto deadline = shortLimits().requestHead;
  Port port = openPortWithShortLimits("127.0.0.2");
  auto conn = BlockingTcp::connect(port.endpoint());
  auto before = Clock::now();
  ASSERT_TRUE(conn.send("GET http://x/ HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::sleep_for(deadline / 20);
    closed = !conn.send("X-Drip-" + std::to_string(i) + ": 1\r\n");
    closed = closed || conn.readToEnd(1ms).has_value();
  }
  EXPECT_TRUE(closed) << "the drip kept the connection open";
  EXPECT_GE(Clock::now() - before, deadline);
}

// A tunnel whose client has finished sending, behind which the destination says nothing more, is closed
// at the half-closed limit, through either side of the port. (Tunnels with traffic: relay_test.cpp.)
TEST(Deadlines, AHalfClosedSilentTunnelIsClosedAtItsLimit) {
  const auto limit = shortLimits().halfClosedTunnelIdle;
  Port port = openPortWithShortLimits("127.0.0.2");
  loopback::BlockingListener destination;
  ASSERT_TRUE(destination.valid());
  const Endpoint to = destination.endpoint();
  const std::string ipv4 = "\x7f\x00\x00\x01"s;
  const std::string portBytes{static_cast<char>(to.port >> 8), static_cast<char>(to.port & 0xff)};
  const struct {
    const char* name;
    std::string request;
    // The end of the port's answer once the tunnel is open.
    std::string opened;
  } cases[] = {
      {"CONNECT", "CONNECT " + to.String() + " HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n"},
      {"SOCKS5 CONNECT", "\x05\x01\x00\x05\x01\x00\x01"s + ipv4 + portBytes, "\x05\x00\x00\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.send(c.request));
    auto far = destination.accept();
    ASSERT_TRUE(far.valid());
    EXPECT_NE(conn.readUntil(c.opened).find(c.opened), std::string::npos);
    ASSERT_TRUE(conn.send("last words"));
    EXPECT_EQ(far.readExactly(10), "last words");
    conn.shutdownSend();
    auto halfClosed = Clock::now();
    EXPECT_EQ(far.readToEnd(), "");
    // The destination keeps its side open and silent.
    auto rest = conn.readToEnd(limit + 5s);
    ASSERT_TRUE(rest) << "still open " << (limit + 5s).count() << " ms later";
    EXPECT_GE(Clock::now() - halfClosed, limit) << "closed before its limit";
  }
}

// A forwarded exchange in which nothing moves for its limit ends with the client's connection: an origin
// that never answers, an answer that stops halfway. One whose answer keeps coming, however slowly, goes on.
TEST(Deadlines, AForwardedExchangeEndsWhenNothingMovesForItsLimit) {
  const auto limit = shortLimits().exchangeIdle;
  Port port = openPortWithShortLimits("127.0.0.2");
  Origin origin;
  CannedOrigin stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", limit + 5s);
  const struct {
    const char* name;
    std::string url;
    std::string before;  // what the client gets before the exchange stands still
  } cases[] = {
      {"an origin that never answers", origin.url("/hang"), ""},
      {"an answer that stops halfway", stalling.url("/"), "half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    auto before = Clock::now();
    ASSERT_TRUE(conn.send("GET " + c.url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto got = conn.readToEnd(limit + 5s);
    ASSERT_TRUE(got) << "still open " << (limit + 5s).count() << " ms later";
    EXPECT_TRUE(got->ends_with(c.before)) << *got;
    EXPECT_GE(Clock::now() - before, limit) << "ended before its limit";
  }
  for (int i = 0; i < 500 && origin.abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(origin.abandoned(), 1) << "the origin's request was not given up";

  loopback::BlockingListener slow;
  std::thread drip([&] {
    auto conn = slow.accept();
    conn.readUntil("\r\n\r\n");
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (char piece : std::string("dripping")) {
      std::this_thread::sleep_for(limit / 3);
      conn.send(std::string(1, piece));
    }
    conn.readToEnd(5s);
  });
  auto conn = BlockingTcp::connect(port.endpoint());
  EXPECT_TRUE(conn.send("GET http://" + slow.endpoint().String() + "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(conn.readUntil("dripping").ends_with("\r\n\r\ndripping")) << "a slow answer was cut";
  conn.close();
  drip.join();
}

// Accepted sockets probe a silent peer, so one that vanished without a word is noticed.
TEST(Deadlines, AcceptedConnectionsHaveTCPKeepAlive) {
  Port port = openPort("127.0.0.2");
  Collector collector;
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send("CONNECT " + collector.endpoint().String() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  // The port's side of this connection: its local port is the proxy port, its peer our socket.
  auto sockets = labtest::run("ss -tnoH state established '( sport = :" + std::to_string(port.number) +
                              " and dport = :" + std::to_string(conn.local().port) + " )'")
                     .out;
  EXPECT_NE(sockets.find("timer:(keepalive,"), std::string::npos) << sockets;
}

}  // namespace
}  // namespace korvane::proxytest
