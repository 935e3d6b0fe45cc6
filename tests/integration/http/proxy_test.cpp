// Proxies named by the environment: a loopback proxy records what reaches it, an origin what reaches
// it directly. Host names are dialed to the origin by the client's dial function, so nothing leaves
// the machine whatever the name.

#include "client_fixture.hpp"
#include "support/environment.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>

namespace korvane::http {
namespace {

using namespace asio::experimental::awaitable_operators;

// Both spellings are listed because either may be set on the machine running the tests, and a
// leftover one would change which way a request goes.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY", "no_proxy"};

class ProxyFromEnvironment : public ClientTest {
 protected:
  // Saves the values before clearing them, so each test starts without proxies. An unset variable
  // is stored as nullopt, apart from one set to an empty string.
  void SetUp() override {
    for (const char* n : kProxyVariables) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    clearProxyVariables();
  }
  void TearDown() override {
    // A variable that was unset is removed again, not set to an empty value.
    for (const auto& [n, v] : saved_) v ? testenv::set(n.c_str(), v->c_str()) : testenv::unset(n.c_str());
  }
  static void clearProxyVariables() {
    for (const char* n : kProxyVariables) testenv::unset(n);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Relays a CONNECT tunnel until either side ends.
awaitable<void> relay(ServerConn& client, TcpSocket& origin) {
  // An empty read means the client has ended its side. Errors end either direction by a plain
  // return, which is what lets the operator below stop the other one.
  auto toOrigin = [&]() -> awaitable<void> {
    for (;;) {
      std::string data = co_await client.readSome();
      if (data.empty()) co_return;
      auto [ec, n] = co_await asio::async_write(origin, asio::buffer(data));
      if (ec) co_return;
    }
  };
  auto toClient = [&]() -> awaitable<void> {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await origin.async_read_some(asio::buffer(buf));
      if (ec) co_return;
      bool wrote = co_await client.write(std::string_view(buf, n));
      if (!wrote) co_return;
    }
  };
  // The first direction to finish cancels the other, and both have ended before this resumes, so
  // the locals they hold by reference stay valid throughout.
  co_await (toOrigin() || toClient());
}

TEST_F(ProxyFromEnvironment, SendsRequestsThroughTheNamedProxyUnlessBypassed) {
  // Makes a handler that names itself and repeats the target it saw. "direct /x?y=1" thus proves
  // both who answered and that the target held no scheme or host.
  auto answer = [](std::string who) {
    return [who](ServerConn& c) -> awaitable<void> {
      while (auto head = co_await c.readHead()) co_await c.write(httpResponse("200 OK", who + " " + head->target));
    };
  };
  LoopbackServer origin(io.executor(), answer("direct"));
  // The certificate is for origin.test, the name in the https URL, although the connection really
  // goes to loopback.
  LoopbackServer tlsOrigin(io.executor(), answer("tls origin"), loopback::TrustedTestCA().issue({"origin.test"}));
  std::optional<RequestHead> atProxy;
  LoopbackServer proxy(io.executor(), [&](ServerConn& c) -> awaitable<void> {
    atProxy = co_await c.readHead();
    if (!atProxy) co_return;
    // A plain request is answered here without contacting an origin, so "via proxy" can only come
    // from this server.
    if (atProxy->method != "CONNECT") {
      co_await c.write(httpResponse("200 OK", "via proxy"));
      co_return;
    }
    TcpSocket up(co_await asio::this_coro::executor);
    // The tunnel leads to the TLS origin whatever host CONNECT names; the requested name is
    // checked afterwards from the recorded head.
    auto [ec] = co_await up.async_connect({asio::ip::make_address("127.0.0.1"), tlsOrigin.port()});
    if (ec) co_return;
    // The reply must precede the relay: after it, every byte on the connection belongs to the
    // tunnel, beginning with the client's TLS handshake.
    co_await c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    co_await relay(c, up);
  });

  const std::string proxyURL = "http://" + proxy.address();
  const std::string loopbackURL = origin.url("/x?y=1");
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string wantBody;
    std::string wantAtProxy;  // the request line the proxy saw; "" when it saw none
    std::optional<std::string> wantProxyAuthorization = std::nullopt;
    bool proxyFromEnvironment = true;
  };
  // A proxy needs the full URL in the request line to know the host, unlike an origin, which gets
  // only "/x?y=1".
  const std::string absolute = "GET http://origin.test/x?y=1 HTTP/1.1";
  // The bypass cases cover a list with a space after the comma, a parent domain and the wildcard.
  // In each of them HTTP_PROXY is set too, so a direct answer shows that the exception won.
  const Case cases[] = {
      {"HTTP_PROXY for http", {{"HTTP_PROXY", proxyURL}}, "http://origin.test/x?y=1", "via proxy", absolute},
      {"lower-case name, no scheme", {{"http_proxy", proxy.address()}}, "http://origin.test/x?y=1", "via proxy",
       absolute},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "other.test, origin.test"}},
       "http://origin.test/x?y=1", "direct /x?y=1", ""},
      {"NO_PROXY names a parent domain", {{"HTTP_PROXY", proxyURL}, {"no_proxy", ".test"}},
       "http://origin.test/x?y=1", "direct /x?y=1", ""},
      {"NO_PROXY is *", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "*"}}, "http://origin.test/x?y=1", "direct /x?y=1", ""},
      {"loopback never goes through a proxy", {{"HTTP_PROXY", proxyURL}}, loopbackURL, "direct /x?y=1", ""},
      {"credentials in the proxy URL",
       {{"HTTP_PROXY", "http://user:pw@" + proxy.address()}},
       "http://origin.test/x?y=1",
       "via proxy",
       absolute,
       "Basic dXNlcjpwdw=="},
      {"HTTPS_PROXY tunnels https", {{"HTTPS_PROXY", proxyURL}}, "https://origin.test/x", "tls origin /x",
       "CONNECT origin.test:443 HTTP/1.1"},
      {"HTTPS_PROXY leaves http alone", {{"HTTPS_PROXY", proxyURL}}, "http://origin.test/x?y=1", "direct /x?y=1", ""},
      {"environment not asked", {{"HTTP_PROXY", proxyURL}}, "http://origin.test/x?y=1", "direct /x?y=1", "",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a case would inherit variables from the one before, such as the NO_PROXY of
    // "*".
    clearProxyVariables();
    for (const auto& [name, value] : c.env) testenv::set(name, value.c_str());
    // Forgets the head recorded for the previous case, which would otherwise count as a visit to
    // the proxy in a case that expects none.
    atProxy.reset();
    ClientOptions options;
    options.proxyFromEnvironment = c.proxyFromEnvironment;
    // The proxy's address is a literal, so it is dialed as written, while origin.test lands on the
    // plain origin. An https request that skipped the proxy would therefore not reach the TLS
    // origin.
    options.dial = dialNamesTo(origin.port());
    Client client(options);
    auto got = fetch(client, c.url);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, c.wantBody);
    if (c.wantAtProxy.empty()) {
      EXPECT_FALSE(atProxy.has_value());
      // There is no head to inspect, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(atProxy.has_value());
    EXPECT_EQ(atProxy->raw.substr(0, atProxy->raw.find("\r\n")), c.wantAtProxy);
    // CONNECT names the port in Host even when it is the default 443, while the plain request
    // leaves out its default port.
    EXPECT_EQ(atProxy->field("Host"), c.url.starts_with("https") ? "origin.test:443" : "origin.test");
    EXPECT_EQ(atProxy->field("Proxy-Authorization"), c.wantProxyAuthorization);
  }
}

TEST_F(ProxyFromEnvironment, ProxyFailuresSaySo) {
  LoopbackServer refusing(io.executor(), [](ServerConn& c) -> awaitable<void> {
    auto head = co_await c.readHead();
    if (head) co_await c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  asio::io_context scratch;
  tcp::acceptor probe(scratch, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  // Frees the port again; while the acceptor listened, a connection to it would succeed instead of
  // being refused.
  probe.close();
  // A proxy that cannot be used gives an error beginning with "proxyconnect tcp". One that answers
  // CONNECT with a 403 is reported by its reason phrase alone.
  const std::pair<std::string, std::string> cases[] = {
      {"http://" + closed,
       "Get \"https://origin.test/\": proxyconnect tcp: dial tcp " + closed + ": connect: connection refused"},
      {"http://" + refusing.address(), "Get \"https://origin.test/\": Forbidden"},
      {"socks5://" + refusing.address(), "Get \"https://origin.test/\": proxyconnect tcp: unsupported proxy scheme \"socks5\""},
  };
  ClientOptions options;
  options.proxyFromEnvironment = true;
  // One client serves all the cases while the variable changes between them, so the test also
  // requires a new value to take effect on an existing client.
  Client client(options);
  for (const auto& [proxyValue, want] : cases) {
    testenv::set("HTTPS_PROXY", proxyValue.c_str());
    auto got = fetch(client, "https://origin.test/");
    ASSERT_FALSE(got.ok()) << proxyValue;
    EXPECT_EQ(got.error().text(), want);
  }
}

}  // namespace
}  // namespace korvane::http
