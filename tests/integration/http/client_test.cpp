/*
 * Drives a real client against scripted loopback servers and checks the answers, the request bytes
 * and the error texts. A server's handler is a coroutine on the fixture's loop that reads a
 * request head, then acts on it or on a local of the test captured by reference. The test sets
 * that local, then makes a request that blocks until its outcome is known, so the handler finds
 * the value of the current case. Such locals are declared before the server, which is therefore
 * destroyed while they still exist.
 */
#include "client_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>

namespace korvane::http {
namespace {

TEST_F(ClientTest, FollowsUpToTenRedirectsInARowThenStops) {
  // /r/N answers with a relative Location to /r/N-1; /r/0 is the end of the chain.
  LoopbackServer server(io.executor(), [](ServerConn& c) -> awaitable<void> {
    // Looping lets one connection carry several hops; the loop ends when no further head can be
    // read.
    while (auto head = co_await c.readHead()) {
      // Skips the three characters of "/r/", so "/r/10" gives 10.
      int n = std::stoi(head->target.substr(3));
      // Built apart from the co_await: GCC 12 miscompiles braced lists inside co_await expressions.
      const std::string reply = n > 0 ? httpResponse("302 Found", "", {{"Location", "/r/" + std::to_string(n - 1)}})
                                      : httpResponse("200 OK", "end of chain");
      co_await c.write(reply);
    }
  });
  Client client;
  auto ten = fetch(client, server.url("/r/10"));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end of chain");

  // Ten hops lead from /r/11 to /r/1. The Location there, /r/0, would be the eleventh, so the
  // chain fails one step before its end.
  auto eleven = fetch(client, server.url("/r/11"));
  ASSERT_FALSE(eleven.ok());
  // Like Go, the error names the Location that was not followed, as written.
  EXPECT_EQ(eleven.error().text(), "Get \"/r/0\": stopped after 10 redirects");
}

TEST_F(ClientTest, ResolvesEveryKindOfLocation) {
  std::string location;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    while (auto head = co_await c.readHead()) {
      // Only the exact target "/a/b/c" redirects. "/a/b/c?q=2" differs from it and gets the 200,
      // so that case does not loop. The 200 echoes its target, which makes the resolved Location
      // readable as the body.
      const std::string reply = head->target == "/a/b/c"
                                    ? httpResponse("301 Moved Permanently", "", {{"Location", location}})
                                    : httpResponse("200 OK", head->target);
      co_await c.write(reply);
    }
  });
  // Relative forms resolve against /a/b/c: "d?e=1" replaces the last segment, "../up" also climbs
  // out of /a/b/, and "?q=2" keeps the whole path. The space must be escaped, because a raw one
  // would split the request line.
  const std::pair<std::string, std::string> cases[] = {
      {"/x/y", "/x/y"},
      {"d?e=1", "/a/b/d?e=1"},
      {"../up", "/a/up"},
      {"?q=2", "/a/b/c?q=2"},
      {server.url("/absolute"), "/absolute"},
      {"/spaced path", "/spaced%20path"},
  };
  Client client;
  for (const auto& [loc, want] : cases) {
    location = loc;
    auto got = fetch(client, server.url("/a/b/c"));
    ASSERT_TRUE(got.ok()) << loc << ": " << got.error();
    EXPECT_EQ(got->body, want) << loc;
  }
}

TEST_F(ClientTest, RedirectsChangeMethodAndBodyAsGoDoes) {
  int status = 0;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    while (auto head = co_await c.readHead()) {
      // The body is consumed before the answer goes out, or its bytes would be read as the next
      // request head on this connection.
      auto body = co_await loopback::readBody(c, *head);
      if (!body) co_return;
      // Echoes method and body of the redirected request: "GET " with nothing after the space
      // shows that both the method and the body were dropped.
      const std::string reply = head->target == "/start"
                                    ? httpResponse(std::to_string(status) + " Redirect", "", {{"Location", "/end"}})
                                    : httpResponse("200 OK", head->method + " " + *body);
      co_await c.write(reply);
    }
  });
  struct Case {
    std::string method;
    int status;
    bool streamed;
    int wantStatus;
    std::string wantBody;
  };
  // HEAD shows by its empty result that it stayed HEAD, since a switch to GET would have brought
  // back "GET ". With 307 and 308 the method and "data" must both arrive again.
  const Case cases[] = {
      {"POST", 303, false, 200, "GET "},
      {"POST", 301, false, 200, "GET "},
      {"PUT", 302, false, 200, "GET "},
      {"HEAD", 302, false, 200, ""},
      {"POST", 307, false, 200, "POST data"},
      {"PUT", 308, false, 200, "PUT data"},
      // A streamed body cannot be sent twice: the 307 itself is the answer.
      {"POST", 307, true, 307, ""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + (c.streamed ? " streamed" : ""));
    status = c.status;
    Request r = Get(server.url("/start"));
    r.method = c.method;
    if (c.streamed) {
      // Two pieces of the same "data", handed over by a reader that cannot be rewound.
      r.bodyReader = std::make_shared<PiecesReader>(std::vector<std::string>{"da", "ta"});
    } else {
      r.body = "data";
    }
    auto got = fetch(client, std::move(r));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, c.wantStatus);
    EXPECT_EQ(got->body, c.wantBody);
  }
}

TEST_F(ClientTest, SendsHeadersAsGivenAndKeepsEverySetCookieInOrder) {
  std::string seenHead, seenBody;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    auto head = co_await c.readHead();
    if (!head) co_return;
    seenHead = head->raw;
    // The fallback text turns a body with broken framing into a visible mismatch below instead of
    // an exception in the handler.
    seenBody = (co_await loopback::readBody(c, *head)).value_or("<broken body>");
    // Written by hand to mix the spelling of the field name and to put Location between the
    // cookies, so that the lookup must ignore case and still keep the order.
    co_await c.write(
        "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nLocation: /elsewhere\r\nset-cookie: b=2\r\n"
        "Set-Cookie: c=3; Path=/\r\nContent-Length: 0\r\n\r\n");
  });
  ClientOptions options;
  // Without this the client would go on to /elsewhere, and the headers of the 302 could not be
  // inspected.
  options.followRedirects = false;
  Client client(options);
  Request r = Get(server.url("/echo?q=1"));
  r.method = "POST";
  r.body = "hello";
  r.headers.add("Cookie", "a=1");
  r.headers.add("X-Test", "x");
  r.headers.add("Cookie", "b=2");
  r.headers.add("x-lower", "v");
  r.headers.add("Content-Length", "999");  // framing is the client's own
  auto got = fetch(client, std::move(r));
  ASSERT_TRUE(got.ok()) << got.error();

  // The comparison covers the raw head: Host comes first, then the caller's fields in the order
  // added, with repeats and letter case kept. The client's Content-Length of 5, for "hello", ends
  // the head in place of the given 999.
  EXPECT_EQ(seenHead, "POST /echo?q=1 HTTP/1.1\r\nHost: " + server.address() +
                          "\r\nCookie: a=1\r\nX-Test: x\r\nCookie: b=2\r\nx-lower: v\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(seenBody, "hello");
  EXPECT_EQ(got->status, 302) << "with redirects off the 3xx is the answer";
  EXPECT_EQ(got->headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3; Path=/"}));
}

TEST_F(ClientTest, CredentialsFollowRedirectsOnlyWithinTheFirstHost) {
  std::string location;
  std::optional<RequestHead> last;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    while (auto head = co_await c.readHead()) {
      // Overwritten by each request, so after a fetch it holds the head of the last hop.
      last = head;
      const std::string reply = head->target == "/start" ? httpResponse("302 Found", "", {{"Location", location}})
                                                         : httpResponse("200 OK", "end");
      co_await c.write(reply);
    }
  });
  // The flag says whether the credentials must survive the hop from a.test. A subdomain and
  // another port of the same host keep them; a different host loses them.
  const std::pair<std::string, bool> cases[] = {
      {"http://b.test/end", false},
      {"http://sub.a.test/end", true},
      {"/end", true},
      {"http://a.test:8080/end", true},
  };
  ClientOptions options;
  // Sends a.test, b.test and even a.test:8080 to this one server, because the port of a named host
  // is ignored. The hosts differ only in what the client believes.
  options.dial = dialNamesTo(server.port());
  Client client(options);
  for (const auto& [loc, kept] : cases) {
    location = loc;
    Request r = Get("http://a.test/start");
    r.headers.add("Authorization", "Bearer secret");
    r.headers.add("Cookie", "session=1");
    r.headers.add("X-Keep", "yes");
    auto got = fetch(client, std::move(r));
    ASSERT_TRUE(got.ok()) << loc << ": " << got.error();
    // Guards the checks below: had the redirect not been followed, they would look at the head of
    // /start, which always carries the credentials.
    ASSERT_TRUE(last && last->target == "/end") << loc;
    EXPECT_EQ(last->field("Authorization").has_value(), kept) << loc;
    EXPECT_EQ(last->field("Cookie").has_value(), kept) << loc;
    // An ordinary header must arrive in every case, so a client that dropped all headers on a
    // change of host would fail here.
    EXPECT_EQ(last->field("X-Keep"), "yes") << loc;
  }
}

TEST_F(ClientTest, ReadsEveryResponseFraming) {
  std::string wire;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    auto head = co_await c.readHead();
    if (!head) co_return;
    co_await c.write(wire);
    // Closing is part of the script: it ends the body that has no length, and it turns the
    // truncated ones into an early end instead of a wait for more bytes.
    c.close();
  });
  struct Case {
    std::string name, method, wire;
    int status;
    std::string body;       // when the body reads whole
    std::string bodyError = {};  // when it does not
  };
  // The chunked case joins chunks of 3 and 2 bytes into "abcde" and leaves the extension and
  // trailer out of the body. The cut cases deliver 3 of 10 bytes and 2 of 5, which must be an
  // error rather than a short body.
  const Case cases[] = {
      {"informational answers first", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok"},
      {"204 has no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"304 has no body whatever its length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304,
       ""},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, ""},
      {"chunked with extension and trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: t\r\n\r\n", 200,
       "abcde"},
      {"until the server closes", "GET", "HTTP/1.0 200 OK\r\n\r\nabc", 200, "abc"},
      {"length cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "", "unexpected EOF"},
      {"chunks cut short", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 200, "",
       "unexpected EOF"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire = c.wire;
    Request r = Get(server.url("/"));
    r.method = c.method;
    // Not fetch, which would report a failed body as the failure of the whole request. Here the
    // body's Result travels inside a successful outer one, so the status can be checked even when
    // the body is cut short.
    auto got = io.run([&]() -> awaitable<Result<std::pair<int, Result<std::string>>>> {
      auto response = co_await client.send(r);
      if (!response) co_return response.error();
      auto body = co_await (*response)->readAll();
      co_return std::pair<int, Result<std::string>>((*response)->status, std::move(body));
    }());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->first, c.status);
    if (c.bodyError.empty()) {
      ASSERT_TRUE(got->second.ok()) << got->second.error();
      EXPECT_EQ(*got->second, c.body);
    } else {
      ASSERT_FALSE(got->second.ok());
      EXPECT_EQ(got->second.error().text(), c.bodyError);
    }
  }
}

// Yields a port where a connection is refused: port 0 lets the system pick a free one, and the
// acceptor closes on return, leaving no listener behind.
uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(ClientTest, ErrorsNameMethodURLAndCause) {
  bool closeAtOnce = false;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    auto head = co_await c.readHead();
    if (!head) co_return;
    // Keeps the connection open for the cases where the client itself must give up, so that a
    // close by the server cannot be the cause of the error.
    if (!closeAtOnce) co_await c.readToEnd();
    c.close();
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  const std::string refusedAddress = refused.substr(7, refused.size() - 8);
  Request post = Get(refused);
  post.method = "POST";
  Request shortBody = Get(server.url("/upload"));
  shortBody.method = "POST";
  shortBody.bodyReader = std::make_shared<PiecesReader>(std::vector<std::string>{"abc"});
  // Promises 10 bytes where the reader ends after 3. The client learns this only at the end of the
  // body, and the error must give both numbers.
  shortBody.contentLength = 10;
  Request injected = Get(server.url("/"));
  // Sent as it is, the line break would end this field and start a second one. The wanted error
  // names the field but leaves out its value.
  injected.headers.add("X-Bad", "a\r\nInjected: 1");
  struct Case {
    std::string name;
    Request request;
    bool closeAtOnce;  // else the server holds the connection until the client goes
    std::string want;
  };
  const Case cases[] = {
      {"no scheme", Get("/path"), false, "Get \"/path\": unsupported protocol scheme \"\""},
      {"other scheme", Get("ftp://127.0.0.1/x"), false,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"refused", Get(refused), false,
       "Get \"" + refused + "\": dial tcp " + refusedAddress + ": connect: connection refused"},
      {"method in the text", post, false,
       "Post \"" + refused + "\": dial tcp " + refusedAddress + ": connect: connection refused"},
      {"closed without answer", Get(server.url("/")), true, "Get \"" + server.url("/") + "\": EOF"},
      {"body shorter than its length", shortBody, false,
       "Post \"" + server.url("/upload") + "\": http: ContentLength=10 with Body length 3"},
      {"line break in a header value", injected, false,
       "Get \"" + server.url("/") + "\": net/http: invalid header field value for \"X-Bad\""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closeAtOnce = c.closeAtOnce;
    auto got = fetch(client, c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// An hour is far beyond the limits tested below, so "woke up" in an error text would mean that the
// limit did not act.
awaitable<Result<TcpSocket>> neverConnects(std::string, std::string) {
  co_await sleepFor(1h);
  co_return Error("woke up");
}

// A dial that does not even notice cancellation: it can only be left behind.
awaitable<Result<TcpSocket>> ignoresCancellation(std::string, std::string) {
  Timer timer(co_await asio::this_coro::executor, 1h);
  // An empty slot replaces the coroutine's own, so a cancellation of the coroutine does not reach
  // the timer and the wait runs on.
  co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
  co_return Error("woke up");
}

TEST_F(ClientTest, TimeOutsEndTheExchangeAndSaySo) {
  enum class Server { Silent, HeadOnlyThenStall, HalfBodyThenStall };
  Server behaviour = Server::Silent;
  LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    // A silent server does not try to parse a head: in the TLS cases the first bytes are a
    // handshake, and a failed parse would end the handler and with it the stall.
    if (behaviour != Server::Silent) {
      auto head = co_await c.readHead();
      if (!head) co_return;
    }
    if (behaviour == Server::HalfBodyThenStall) {
      // Ten of the promised 100 bytes: enough for send to succeed, so the limit must strike while
      // the body is being read.
      co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    }
    // Holds the connection, saying nothing more, until the client goes.
    co_await c.readToEnd();
  });
  const std::string plainURL = server.url("/slow");
  const std::string tlsURL = "https://" + server.address() + "/slow";
  constexpr auto kShort = 300ms;
  // Builds options that differ from the defaults only in what `set` changes, so each case shows
  // just the limit it tests.
  auto options = [&](auto set) {
    ClientOptions o;
    set(o);
    return o;
  };
  struct Case {
    std::string name;
    Server behaviour;
    ClientOptions options;
    std::string url;
    bool duringBody;
    std::string want;
  };
  const std::string awaitingHeaders = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  // Where only the overall limit is set, its text must appear whichever phase stalls: the dial,
  // the TLS handshake or the wait for headers. A limit for one phase names that phase instead.
  const Case cases[] = {
      {"no answer within the overall limit", Server::HeadOnlyThenStall,
       options([&](ClientOptions& o) { o.timeout = kShort; }), plainURL, false,
       "Get \"" + plainURL + "\": " + awaitingHeaders},
      {"body stalls past the overall limit", Server::HalfBodyThenStall,
       options([&](ClientOptions& o) { o.timeout = kShort; }), plainURL, true,
       "net/http: request canceled (Client.Timeout or context cancellation while reading body)"},
      {"TLS handshake unanswered", Server::Silent, options([&](ClientOptions& o) { o.tlsHandshakeTimeout = kShort; }),
       tlsURL, false, "Get \"" + tlsURL + "\": net/http: TLS handshake timeout"},
      {"overall limit during the TLS handshake", Server::Silent, options([&](ClientOptions& o) { o.timeout = kShort; }),
       tlsURL, false, "Get \"" + tlsURL + "\": " + awaitingHeaders},
      {"dial never completes", Server::Silent, options([&](ClientOptions& o) {
         o.dial = neverConnects;
         o.connectTimeout = kShort;
       }),
       "http://slow.test/", false, "Get \"http://slow.test/\": dial tcp slow.test:80: i/o timeout"},
      {"dial ignores cancellation", Server::Silent, options([&](ClientOptions& o) {
         o.dial = ignoresCancellation;
         o.connectTimeout = kShort;
       }),
       "http://slow.test/", false, "Get \"http://slow.test/\": dial tcp slow.test:80: i/o timeout"},
      {"overall limit shorter than the connect limit", Server::Silent, options([&](ClientOptions& o) {
         o.dial = neverConnects;
         o.timeout = kShort;
       }),
       "http://slow.test/", false, "Get \"http://slow.test/\": " + awaitingHeaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour = c.behaviour;
    Client client(c.options);
    // The flag is true once send has succeeded, which tells a time-out in the body from an earlier
    // one. A body that reads whole gives "no time-out", which matches no wanted text.
    auto got = io.run([&]() -> awaitable<std::pair<bool, Error>> {
      auto response = co_await client.send(Get(c.url));
      if (!response) co_return std::pair{false, response.error()};
      auto body = co_await (*response)->readAll();
      if (!body) co_return std::pair{true, body.error()};
      co_return std::pair{true, Error("no time-out")};
    }());
    EXPECT_EQ(got.first, c.duringBody);
    EXPECT_EQ(got.second.text(), c.want);
    // The texts differ from case to case, but callers can test for this one code in all of them.
    EXPECT_EQ(got.second.code(), std::errc::timed_out);
  }
}

TEST_F(ClientTest, KeepsTheSystemErrorCode) {
  Client client;
  auto got = fetch(client, "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  ASSERT_FALSE(got.ok());
  // The code must survive the wrapping that puts the method, URL and address in front of the
  // message.
  EXPECT_EQ(got.error().code(), std::errc::connection_refused);
}

}  // namespace
}  // namespace korvane::http
