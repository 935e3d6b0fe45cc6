// The HTTP side of a proxy port: plain requests forwarded to an origin and CONNECT tunnels, driven by raw
// sockets and by curl.

#include "fixtures.hpp"
#include "proxy/manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvane::proxytest {
namespace {

using proxy::Manager;
using namespace std::chrono_literals;

struct Response {
  std::string head;
  std::string body;
  bool complete = false;
};

// One response framed by Content-Length (or by the close when it has none).
Response readResponse(BlockingTcp& conn) {
  Response r;
  std::string got = conn.readUntil("\r\n\r\n");
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = got.substr(0, end + 4);
  r.body = got.substr(end + 4);
  auto at = r.head.find("Content-Length: ");
  if (at == std::string::npos) {
    auto rest = conn.readToEnd();
    r.complete = rest.has_value();
    r.body += rest.value_or("");
    return r;
  }
  size_t length = std::stoul(r.head.substr(at + 16));
  if (r.body.size() < length) r.body += conn.readExactly(length - r.body.size());
  r.complete = r.body.size() == length;
  return r;
}

std::string get(const Origin& origin, const std::string& path, bool close = false) {
  return "GET " + origin.url(path) + " HTTP/1.1\r\nHost: " + origin.endpoint().String() + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST(HTTPProxy, AnOriginFormRequestGets503WithTheClientsComplaint) {
  Port port = openPort("127.0.0.2");
  auto conn = BlockingTcp::connect(port.endpoint());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(conn.send("GET /path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  Response r = readResponse(conn);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.complete) << r.head;
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "Get \"/path\": unsupported protocol scheme \"\"\n");
  EXPECT_NE(log.find(" error Get \"/path\": unsupported protocol scheme \"\"\n"), std::string::npos) << log;

  // The connection carries the next request.
  Origin origin;
  ASSERT_TRUE(conn.send(get(origin, "/peer")));
  EXPECT_EQ(readResponse(conn).body, "127.0.0.2");
}

// Positions of the fields in the head must follow each other as listed.
void expectInOrder(const std::string& head, std::initializer_list<std::string> fields) {
  size_t from = 0;
  for (const auto& f : fields) {
    auto at = head.find(f, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << f << "\n" << head;
    from = at + f.size();
  }
}

TEST(HTTPProxy, ResponsesReachTheClientAsTheOriginSentThem) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  struct Case {
    std::string path;
    std::string statusLine;
    std::initializer_list<std::string> fields;
    std::string body;
  };
  // A redirect is relayed, not followed: its cookies and its relative Location reach the client.
  const Case cases[] = {
      {"/redirect", "HTTP/1.1 302 Found", {"Set-Cookie: a=1; Path=/\r\n", "Set-Cookie: b=2\r\n"}, "moved\n"},
      {"/cookies",
       "HTTP/1.1 200 OK",
       {"Set-Cookie: c1=v1\r\n", "Set-Cookie: c2=v2\r\n", "Set-Cookie: c3=v3\r\n", "X-Multi: one\r\n", "X-Multi: two\r\n"},
       "cookies\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = curl({"--include", "--noproxy", "", "--proxy", "http://" + port.url(), origin.url(c.path)});
    ASSERT_EQ(got.exitCode, 0) << got.out;
    EXPECT_TRUE(got.out.starts_with(c.statusLine + "\r\n")) << got.out;
    expectInOrder(got.out, c.fields);
    EXPECT_TRUE(got.out.ends_with("\r\n\r\n" + c.body)) << got.out;
    if (c.path == "/redirect") EXPECT_NE(got.out.find("Location: /landing\r\n"), std::string::npos) << got.out;
  }
}

TEST(HTTPProxy, RequestBodiesAreStreamedToTheOrigin) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  std::string payload(300 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string chunked;
  for (size_t at = 0; at < payload.size(); at += 100000) {
    std::string piece = payload.substr(at, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string framing;
    std::string body;
    bool expectContinue;
  };
  const Case cases[] = {
      {"with a length", "Content-Length: " + std::to_string(payload.size()) + "\r\n", payload, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked, false},
      {"after 100 Continue", "Content-Length: " + std::to_string(payload.size()) + "\r\nExpect: 100-continue\r\n", payload, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.send("POST " + origin.url("/echo") + " HTTP/1.1\r\nHost: " + origin.endpoint().String() + "\r\n" +
                          c.framing + "\r\n"));
    if (c.expectContinue) EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send(c.body));
    Response r = readResponse(conn);
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_TRUE(r.body == payload) << r.body.size();
    // Keep-alive: the body was read to its end, so the next request on the connection works.
    ASSERT_TRUE(conn.send(get(origin, "/peer")));
    EXPECT_EQ(readResponse(conn).body, "127.0.0.2");
  }
}

// An origin that refuses an upload from its head (413): the client, which still owes almost all of the
// body, gets the refusal at once instead of both sides waiting for each other.
TEST(HTTPProxy, AnOriginsEarlyAnswerReachesTheClientWhileItsBodyIsUnsent) {
  Port port = openPort("127.0.0.2");
  CannedOrigin refusing("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big\n");
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send("POST " + refusing.url("/upload") + " HTTP/1.1\r\nHost: x\r\n"
                        "Content-Length: 104857600\r\n\r\n" + std::string(64 * 1024, 'u')));
  Response r = readResponse(conn);
  conn.close();
  ASSERT_TRUE(r.complete) << r.head;
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << r.head;
  EXPECT_EQ(r.body, "too big\n");
}

// An origin whose answer breaks: before any of it reached the client, the client gets the failure as a
// 503 and its connection goes on; after, the connection closes so that the cut answer cannot pass for whole.
TEST(HTTPProxy, AnOriginsBrokenAnswerNeverLooksWhole) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  const struct {
    const char* name;
    std::string answer;
    std::string head;
    std::string body;
    bool connectionGoesOn;
  } cases[] = {
      {"a chunked body malformed right after the head",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 503 Service Unavailable\r\n",
       "malformed HTTP response: bad chunk\n", true},
      {"a body that ends before its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedOrigin broken(c.answer, 200ms);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.send("GET " + broken.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = readResponse(conn);
    EXPECT_TRUE(r.head.starts_with(c.head)) << r.head;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.complete, c.connectionGoesOn);
    if (!c.connectionGoesOn) continue;
    ASSERT_TRUE(conn.send(get(origin, "/peer")));
    EXPECT_EQ(readResponse(conn).body, "127.0.0.2");
  }
}

TEST(HTTPProxy, AClientThatLeavesAbandonsItsOutboundRequest) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send(get(origin, "/hang")));
  // The origin has the request once it shows up in its log of heads.
  for (int i = 0; i < 1000 && origin.heads().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(origin.heads().size(), 1u);
  conn.close();
  for (int i = 0; i < 1000 && origin.abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(origin.abandoned(), 1);
}

TEST(HTTPProxy, HostNamesAreResolvedThroughThePortsDNS) {
  auto* dns = dnsServer();
  if (!dns) GTEST_SKIP() << "cannot bind a DNS server on port 53 here";
  Port port = openPort("127.0.0.2");
  Origin origin;
  std::string url = "http://origin.test:" + std::to_string(origin.endpoint().port) + "/peer";
  auto got = curl({"--noproxy", "", "--proxy", "http://" + port.url(), url});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(got.out, "127.0.0.2");
  auto questions = dns->questions();
  EXPECT_NE(std::find(questions.begin(), questions.end(), "origin.test A"), questions.end());
}

TEST(CONNECTTunnel, AnUnreachableTargetGets503AndTheConnectionGoesOn) {
  Port port = openPort("127.0.0.2");
  uint16_t closed = loopback::BlockingListener().endpoint().port;  // free again once the listener is gone
  Collector collector;
  auto conn = BlockingTcp::connect(port.endpoint());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(conn.send("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  Response r = readResponse(conn);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r.head;
  EXPECT_EQ(r.body, "dial tcp 127.0.0.2:0->127.0.0.1:" + std::to_string(closed) + ": connect: connection refused\n");
  EXPECT_NE(log.find(" error dial tcp 127.0.0.2:0->"), std::string::npos) << log;

  ASSERT_TRUE(conn.send("CONNECT " + collector.endpoint().String() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
}

// A client that sends its first bytes with the CONNECT head and then finishes sending still gets the whole
// answer of a destination that answers only at the end of the data.
TEST(CONNECTTunnel, EarlyBytesGoFirstAndAHalfClosedTunnelDeliversTheAnswer) {
  Port port = openPort("127.0.0.2");
  Collector collector;
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send("CONNECT " + collector.endpoint().String() + " HTTP/1.1\r\nHost: x\r\n\r\nhello"));
  EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(conn.send(" world"));
  conn.shutdownSend();
  EXPECT_EQ(conn.readToEnd(), "127.0.0.2 hello world");
}

TEST(CONNECTTunnel, CarriesAnHTTPExchange) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  auto got = curl({"--proxytunnel", "--noproxy", "", "--proxy", "http://" + port.url(), origin.url("/peer")});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(got.out, "127.0.0.2");
}

// After the modem got a new local address both sides of the port leave from it; a connection already
// open uses it from its next request on.
TEST(AddressChange, BothSidesLeaveFromTheRecordedAddress) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send(get(origin, "/peer")));
  EXPECT_EQ(readResponse(conn).body, "127.0.0.2");

  Manager().SetProxyLocalIP(port.deviceID, port.localIpIndex, Address::parse("127.0.0.3"));
  ASSERT_TRUE(conn.send(get(origin, "/peer")));
  EXPECT_EQ(readResponse(conn).body, "127.0.0.3");
  for (const char* how : {"--proxy", "--socks5"}) {
    SCOPED_TRACE(how);
    std::string proxy = std::string(how) == "--proxy" ? "http://" + port.url() : port.url();
    auto got = curl({"--noproxy", "", how, proxy, origin.url("/peer")});
    EXPECT_EQ(got.exitCode, 0) << got.out;
    EXPECT_EQ(got.out, "127.0.0.3");
  }
}

// Stopping the HTTP side removes the entry; connections sorted to it afterwards are closed instead of
// waiting for a server that is gone, and the SOCKS5 side goes on.
TEST(CloseFunc, StopsTheHTTPSideOnly) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  auto entry = Manager().GetProxyInstance(port.deviceID, port.localIpIndex);
  ASSERT_TRUE(entry.CloseFunc);
  EXPECT_TRUE(entry.CloseFunc());
  for (int i = 0; i < 1000 && Manager().GetProxyInstance(port.deviceID, port.localIpIndex).IsRunning; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Manager().GetProxyInstance(port.deviceID, port.localIpIndex).IsRunning);

  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send(get(origin, "/peer")));
  EXPECT_EQ(conn.readToEnd(), "");

  auto got = curl({"--noproxy", "", "--socks5", port.url(), origin.url("/peer")});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(got.out, "127.0.0.2");
}

}  // namespace
}  // namespace korvane::proxytest
