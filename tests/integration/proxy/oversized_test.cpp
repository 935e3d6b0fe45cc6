// Header fields too large for the HTTP library to store, from a client or from an origin: each is that
// exchange's failure only, and the port serves the next request.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvane::proxytest {
namespace {

using namespace std::chrono_literals;

std::string getPeer(const Origin& origin) {
  return "GET " + origin.url("/peer") + " HTTP/1.1\r\nHost: " + origin.endpoint().String() + "\r\n\r\n";
}

// A plain request through the port on a fresh connection is answered by the origin.
void expectServing(const Port& port, const Origin& origin) {
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send(getPeer(origin)));
  std::string answer = conn.readUntil("127.0.0.2");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("127.0.0.2")) << answer.substr(0, 200);
}

TEST(OversizedFields, AClientsFieldTooLargeToStoreGets431AndThePortGoesOn) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  Collector collector;
  const std::string pad(65534, 'a');
  const std::string chunkedHead = "POST " + origin.url("/echo") + " HTTP/1.1\r\nHost: " +
                                  origin.endpoint().String() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    // The beginning of what the client gets.
    std::string answer;
  } cases[] = {
      {"a request with a 65,534-byte value",
       "GET " + origin.url("/peer") + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a request with a 70,000-byte name",
       "GET " + origin.url("/peer") + " HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a CONNECT with a 65,534-byte value",
       "CONNECT " + collector.endpoint().String() + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a chunked body with a 2 MiB trailer", chunkedHead + "2\r\nok\r\n0\r\nX-Trailer: " + std::string(2 << 20, 't') + "\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.valid());
    conn.send(c.request);  // the port may stop reading and answer before all of it is sent
    std::string head = conn.readUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with(c.answer)) << head.substr(0, 200);
    expectServing(port, origin);
  }
}

TEST(OversizedFields, AnOriginsFieldTooLargeToStoreIsThatRequestsErrorOnly) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  CannedOrigin large("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(70000, 'h') + "\r\nContent-Length: 2\r\n\r\nok");
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send("GET " + large.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = conn.readUntil("exceeded\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(": malformed HTTP response: header limit exceeded\n")) << answer;
  // The same connection goes on, and so does the port.
  ASSERT_TRUE(conn.send(getPeer(origin)));
  EXPECT_TRUE(conn.readUntil("127.0.0.2").ends_with("127.0.0.2"));
  expectServing(port, origin);
}

}  // namespace
}  // namespace korvane::proxytest
