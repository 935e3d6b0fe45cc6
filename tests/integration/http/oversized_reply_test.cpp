// Replies a peer can make too large to read: a header field Beast cannot store, trailers or chunk
// extensions that never end. Each is that request's error, and the next request works: none of them
// may throw out of the read and end the process, as a modem's or the echo service's reply once could.

#include "client_fixture.hpp"

namespace korvane::http {
namespace {

TEST_F(ClientTest, AReplyTooLargeToReadIsThatRequestsErrorOnly) {
  const struct {
    const char* name;
    std::string reply;
    // The request's error; "/large" stands for the server's URL.
    std::string error;
  } cases[] = {
      {"a modem's 70,000-byte header", "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(70000, 'h') + "\r\nContent-Length: 2\r\n\r\nok",
       "Get \"/large\": malformed HTTP response: header limit exceeded"},
      {"a 70,000-byte field name", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'n') + ": v\r\nContent-Length: 2\r\n\r\nok",
       "Get \"/large\": malformed HTTP response: header limit exceeded"},
      {"a 2 MiB trailer field",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: " + std::string(2 << 20, 't') +
           "\r\n\r\n",
       "malformed HTTP response: buffer overflow"},
      {"a chunk extension that never ends",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;ext=" + std::string(3 << 20, 'e'),
       "malformed HTTP response: buffer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(io.executor(), [&](ServerConn& conn) -> awaitable<void> {
      auto head = co_await conn.readHead();
      if (!head) co_return;
      const std::string reply = head->target == "/large" ? c.reply : httpResponse("200 OK", "fine");
      co_await conn.write(reply);
      conn.close();
    });
    Client client;
    auto large = fetch(client, server.url("/large"));
    ASSERT_FALSE(large.ok());
    std::string want = c.error;
    if (auto at = want.find("/large"); at != std::string::npos) want.replace(at, 6, server.url("/large"));
    EXPECT_EQ(large.error().text(), want);

    auto next = fetch(client, server.url("/next"));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->body, "fine");
  }
}

}  // namespace
}  // namespace korvane::http
