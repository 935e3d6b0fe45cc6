// Who may use a proxy port: users with passwords on the HTTP side (Basic, 407) and the SOCKS5 side
// (RFC 1929), client networks checked at accept, settings that change while tunnels stay open, and the
// port's counters after real traffic. Clients are raw sockets, curl, urllib and a SOCKS client library.

#include "core/config.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace korvane::proxytest {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kUsers{{"alice", "secret-1"}, {"bob", "pass:with:colons"}};

PortAccess portAccess(const std::map<std::string, std::string>& users, const std::vector<std::string>& allow = {}) {
  PortAccess a;
  for (const auto& [name, password] : users) a.users.add(name, password);
  std::vector<IPNetwork> networks;
  for (const auto& text : allow) networks.push_back(*IPNetwork::parse(text));
  a.allow = Allowlist(std::move(networks));
  return a;
}

// Publishes settings for one port, as a reload does, and puts the built-in defaults back at the end.
class PortSettings {
 public:
  PortSettings(uint32_t port, PortAccess a) : port_(port) { publish(std::move(a)); }
  ~PortSettings() { GetLiveConfig().store(std::make_shared<const Config>()); }

  void publish(PortAccess a) const {
    Config config;
    config.ports[port_] = std::move(a);
    GetLiveConfig().store(std::make_shared<const Config>(std::move(config)));
  }

 private:
  uint32_t port_;
};

const metrics::PortCounters& counters(const Port& port) { return metrics::GetMetrics().port(port.number); }

uint64_t total(const Port& port, metrics::Protocol p) {
  return counters(port).total[static_cast<size_t>(p)].load();
}

// A counter once it has reached `want`, or its value when it does not within a bounded wait: the client
// sees its answer a moment before the server has counted it, or before its task has unwound.
template <class T>
T settled(const std::atomic<T>& counter, T want) {
  for (int i = 0; i < 200 && counter.load() != want; ++i) std::this_thread::sleep_for(10ms);
  return counter.load();
}

int64_t openWhenSettled(const Port& port, metrics::Protocol p) {
  return settled(counters(port).open[static_cast<size_t>(p)], int64_t{0});
}

std::string basic(const std::string& nameAndPassword) { return "Basic " + base64(nameAndPassword); }

std::string get(const Origin& origin, const std::string& path, const std::string& authorization = {}) {
  return "GET " + origin.url(path) + " HTTP/1.1\r\nHost: " + origin.endpoint().String() + "\r\n" +
         (authorization.empty() ? "" : "Proxy-Authorization: " + authorization + "\r\n") + "\r\n";
}

// The head of one answer and its Content-Length body.
std::pair<std::string, std::string> readAnswer(BlockingTcp& conn) {
  std::string got = conn.readUntil("\r\n\r\n");
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return {got, ""};
  std::string head = got.substr(0, end + 4);
  std::string body = got.substr(end + 4);
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return {head, body};
  size_t length = std::stoul(head.substr(at + 16));
  if (body.size() < length) body += conn.readExactly(length - body.size());
  return {head, body};
}

// Without a user's credentials a request gets 407 and the challenge; the connection stays usable for the
// retry with them. Wrong credentials count as a failed login and are logged with the client's address,
// never with what was tried; missing ones are the usual first try and are neither.
TEST(HTTPLogin, RequestsWithoutAUsersCredentialsGet407AndTheConnectionGoesOn) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  Origin origin;
  const std::string k407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: 30\r\n"
      "Proxy-Authenticate: Basic realm=\"Korvane Proxy Server\", charset=\"UTF-8\"\r\n\r\n";
  struct Case {
    std::string name;
    std::string authorization;
    bool passes;
  };
  const Case cases[] = {
      {"none", "", false},
      {"wrong password", basic("alice:secret-2"), false},
      {"unknown user", basic("carol:secret-1"), false},
      {"another scheme", "Bearer secret-1", false},
      {"a user's", basic("alice:secret-1"), true},
      {"another user's, with colons in the password", basic("bob:pass:with:colons"), true},
  };
  testing::internal::CaptureStderr();
  auto conn = BlockingTcp::connect(port.endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.send(get(origin, "/peer", c.authorization)));
    auto [head, body] = readAnswer(conn);
    if (c.passes) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
      EXPECT_EQ(body, "127.0.0.2");
    } else {
      EXPECT_EQ(head, k407);
      EXPECT_EQ(body, "Proxy Authentication Required\n");
    }
  }
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(counters(port).authFailures.load(), 3u);
  const std::string line = "failed proxy login at port " + std::to_string(port.number) + " from 127.0.0.1 over http";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("carol"), std::string::npos) << log;
  // The proxy's credentials are its own: the origin saw the passing requests without them.
  auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& h : heads) EXPECT_EQ(h.find("Proxy-Authorization"), std::string::npos) << h;
}

// A refused request whose body is still unsent cannot leave the connection usable: the body would be
// read as the next request.
TEST(HTTPLogin, ARefusedRequestWithABodyClosesTheConnection) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  Origin origin;
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send("POST " + origin.url("/echo") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
  auto [head, body] = readAnswer(conn);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 407 ")) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(conn.readToEnd(), "");
  EXPECT_TRUE(origin.heads().empty());
}

// A port without users passes Proxy-Authorization on as it came, as it always has.
TEST(HTTPLogin, APortWithoutUsersAsksForNoneAndPassesTheHeaderOn) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess({}));
  Origin origin;
  auto conn = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(conn.send(get(origin, "/peer", basic("alice:secret-1"))));
  auto [head, body] = readAnswer(conn);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0LTE=\r\n"), std::string::npos) << heads[0];
}

// curl as users run it: plain requests and CONNECT tunnels, with and without credentials.
TEST(HTTPLogin, CurlPassesWithAUsersCredentialsOnly) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  Origin origin;
  const std::string proxy = "http://" + port.url();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The origin's status, then the status of the proxy's answer to CONNECT (000 where there was none).
  const std::vector<std::string> status = {"--noproxy", "", "-o", "/dev/null", "-w", "%{http_code} %{http_connect}"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), status.begin(), status.end());
    args.push_back(origin.url("/peer"));
    return args;
  };
  const Case cases[] = {
      {"plain, a user's", with({"-x", "http://alice:secret-1@" + port.url()}), "200 000"},
      {"plain, none", with({"-x", proxy}), "407 000"},
      {"plain, wrong", with({"-x", proxy, "--proxy-user", "alice:wrong"}), "407 000"},
      {"CONNECT, a user's", with({"-p", "-x", proxy, "--proxy-user", "bob:pass:with:colons"}), "200 200"},
      {"CONNECT, none", with({"-p", "-x", proxy}), "000 407"},
      {"CONNECT, wrong", with({"-p", "-x", proxy, "--proxy-user", "bob:wrong"}), "000 407"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = curl(c.args);
    EXPECT_NE(got.out.find(c.want), std::string::npos) << got.out;
  }
  EXPECT_EQ(counters(port).authFailures.load(), 2u);
}

// Python's urllib over HTTP, a SOCKS client library over SOCKS5 and curl's socks5h.
TEST(Logins, PythonClientsAndCurlOverSOCKS5PassWithAUsersCredentialsOnly) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  Origin origin;
  const std::string url = origin.url("/peer");
  struct Case {
    std::string client;
    std::string user;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"urllib", "alice", "secret-1", "ok 200 127.0.0.2"},
      {"urllib", "", "", "refused 407 Basic realm=\"Korvane Proxy Server\", charset=\"UTF-8\""},
      {"urllib", "alice", "secret-2", "refused 407 Basic realm=\"Korvane Proxy Server\", charset=\"UTF-8\""},
      {"socks", "bob", "pass:with:colons", "ok 200 127.0.0.2"},
      {"socks", "", "", "refused Socket error: All offered SOCKS5 authentication methods were rejected"},
      {"socks", "bob", "wrong", "refused Socket error: SOCKS5 authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " " + c.user + ":" + c.password);
    auto got = pythonClient({c.client, port.url(), c.user, c.password, url});
    EXPECT_EQ(got.out, c.want + "\n");
  }
  auto socks5h = [&](const std::string& credentials) {
    return curl({"--noproxy", "", "-x", "socks5h://" + credentials + port.url(), url});
  };
  auto passed = socks5h("alice:secret-1@");
  EXPECT_EQ(passed.exitCode, 0) << passed.out;
  EXPECT_EQ(passed.out, "127.0.0.2");
  EXPECT_NE(socks5h("alice:nope@").exitCode, 0);
  EXPECT_NE(socks5h("").exitCode, 0);
  EXPECT_EQ(counters(port).authFailures.load(), 3u);
}

std::string userPass(const std::string& name, const std::string& password) {
  return "\x01"s + static_cast<char>(name.size()) + name + static_cast<char>(password.size()) + password;
}

std::string connectTo(const Endpoint& ep) {
  std::string out = "\x05\x01\x00\x01"s;
  for (size_t start = 0, i = 0; i < 4; ++i) {
    size_t dot = ep.host.find('.', start);
    out += static_cast<char>(std::stoi(ep.host.substr(start, dot - start)));
    start = dot + 1;
  }
  return out + static_cast<char>(ep.port >> 8) + static_cast<char>(ep.port & 0xff);
}

// The SOCKS5 wire with users set: username/password is the only method offered, and a failed login is
// answered and closed.
TEST(SOCKS5Login, TheWireAsRFC1929WritesIt) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  Collector collector;
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"no authentication only", "\x05\x01\x00"s, "\x05\xff"s},
      {"a wrong password", "\x05\x02\x00\x02"s + userPass("alice", "secret-2"), "\x05\x02\x01\x01"s},
      {"an empty name", "\x05\x01\x02"s + userPass("", "secret-1"), "\x05\x02\x01\x01"s},
      {"a sub-negotiation of another version", "\x05\x01\x02\x05\x05"s + "alice", "\x05\x02"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.send(c.sent));
    EXPECT_EQ(conn.readToEnd(), c.answer);
  }
  EXPECT_EQ(counters(port).authFailures.load(), 2u);

  // Sent byte by byte: the login is read as far as its lengths say.
  auto conn = BlockingTcp::connect(port.endpoint());
  for (char ch : "\x05\x01\x02"s + userPass("alice", "secret-1")) ASSERT_TRUE(conn.send(std::string(1, ch)));
  EXPECT_EQ(conn.readExactly(4), "\x05\x02\x01\x00"s);
  ASSERT_TRUE(conn.send(connectTo(collector.endpoint())));
  EXPECT_EQ(conn.readExactly(10).substr(0, 2), "\x05\x00"s);
  ASSERT_TRUE(conn.send("data"));
  conn.shutdownSend();
  EXPECT_EQ(conn.readToEnd(), "127.0.0.2 data");
}

// With users set, a UDP association that names no sender takes datagrams from its control connection's
// client only: anyone else who learnt its port would use it without logging in. The association is counted
// as open while it lives, and its datagrams as traffic.
TEST(SOCKS5Login, AUDPAssociationServesTheClientThatLoggedInOnly) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  UdpEcho echo;
  auto control = BlockingTcp::connect(port.endpoint(), "127.0.0.1");
  const std::string anySender = "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s;
  ASSERT_TRUE(control.send("\x05\x01\x02"s + userPass("alice", "secret-1") + anySender));
  std::string reply = control.readExactly(2 + 2 + 10);
  ASSERT_EQ(reply.substr(0, 6), "\x05\x02\x01\x00\x05\x00"s);
  const Endpoint relay{"127.0.0.1", static_cast<uint16_t>(static_cast<uint8_t>(reply[12]) << 8 |
                                                          static_cast<uint8_t>(reply[13]))};
  EXPECT_EQ(counters(port).open[static_cast<size_t>(metrics::Protocol::Socks5UDP)].load(), 1);

  const std::string header = "\x00\x00\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(echo.endpoint().port >> 8) +
                             static_cast<char>(echo.endpoint().port & 0xff);
  BlockingUdp stranger("127.0.0.3"), client("127.0.0.1");
  ASSERT_TRUE(stranger.sendTo(relay, header + "intruder"));
  ASSERT_TRUE(client.sendTo(relay, header + "client"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->data.ends_with(" client")) << answer->data;
  // The stranger's datagram came first and was handled first: had it been relayed, the echo would have it.
  EXPECT_EQ(echo.received(), 1);
  EXPECT_EQ(total(port, metrics::Protocol::Socks5UDP), 1u);
  const uint64_t out = 4 + 10 + answer->data.size();
  EXPECT_EQ(settled(counters(port).bytesToClients, out), out);
}

// The allowlist is checked when the connection is accepted: a client outside it finds its connection
// closed without sending anything, is logged, and costs the port no protocol's connection.
TEST(Allowlist, AClientOutsideIsClosedBeforeItSendsAByte) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess({}, {"127.0.0.2/32", "2001:db8::/32"}));
  Origin origin;

  testing::internal::CaptureStderr();
  auto outside = BlockingTcp::connect(port.endpoint(), "127.0.0.1");
  ASSERT_TRUE(outside.valid());
  EXPECT_EQ(outside.readToEnd(), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("client 127.0.0.1 refused at port " + std::to_string(port.number) + ": not in the allowlist"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error peeking"), std::string::npos) << "the connection was read from: " << log;
  for (auto p : {metrics::Protocol::HTTP, metrics::Protocol::Connect, metrics::Protocol::Socks5TCP})
    EXPECT_EQ(total(port, p), 0u);

  auto inside = BlockingTcp::connect(port.endpoint(), "127.0.0.2");
  ASSERT_TRUE(inside.send(get(origin, "/peer")));
  auto [head, body] = readAnswer(inside);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;

  // The same for curl and both protocols.
  EXPECT_NE(curl({"--noproxy", "", "-x", "http://" + port.url(), origin.url("/peer")}).exitCode, 0);
  EXPECT_NE(curl({"--noproxy", "", "-x", "socks5://" + port.url(), origin.url("/peer")}).exitCode, 0);
  auto allowed = curl({"--noproxy", "", "--interface", "127.0.0.2", "-x", "socks5://" + port.url(), origin.url("/peer")});
  EXPECT_EQ(allowed.out, "127.0.0.2");
}

// New settings apply to the next connection and request; a tunnel opened under the old ones stays open
// and keeps relaying.
TEST(ChangedSettings, ApplyToTheNextRequestWithoutDroppingATunnel) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess({{"alice", "secret-1"}}));
  Collector collector;
  Origin origin;

  auto tunnel = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(tunnel.send("CONNECT " + collector.endpoint().String() + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
                          basic("alice:secret-1") + "\r\n\r\nbefore "));
  EXPECT_EQ(tunnel.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");

  settings.publish(portAccess({{"bob", "secret-2"}}));
  auto answer = [&](const std::string& authorization) {
    auto conn = BlockingTcp::connect(port.endpoint());
    EXPECT_TRUE(conn.send(get(origin, "/peer", authorization)));
    return readAnswer(conn).first.substr(0, 12);
  };
  EXPECT_EQ(answer(basic("alice:secret-1")), "HTTP/1.1 407");
  EXPECT_EQ(answer(basic("bob:secret-2")), "HTTP/1.1 200");

  ASSERT_TRUE(tunnel.send("after"));
  tunnel.shutdownSend();
  EXPECT_EQ(tunnel.readToEnd(), "127.0.0.2 before after");
}

// The port's counters after traffic whose every byte the test knows.
TEST(PortCounters, CountTheTrafficAndTheConnectionsOfEachProtocol) {
  Port port = openPort("127.0.0.2");
  PortSettings settings(port.number, portAccess(kUsers));
  Collector collector;
  Origin origin;
  uint64_t in = 0, out = 0;

  // A CONNECT tunnel: the request head and the data in; the 200 head and the collector's answer out (the
  // collector answers with the client's address and what it read).
  const std::string head = "CONNECT " + collector.endpoint().String() + " HTTP/1.1\r\nHost: x\r\n" +
                           "Proxy-Authorization: " + basic("alice:secret-1") + "\r\n\r\n";
  auto tunnel = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(tunnel.send(head + "12345"));
  EXPECT_EQ(tunnel.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(counters(port).open[static_cast<size_t>(metrics::Protocol::Connect)].load(), 1) << "the tunnel is open";
  tunnel.shutdownSend();
  EXPECT_EQ(tunnel.readToEnd(), "127.0.0.2 12345");
  in += head.size() + 5;
  out += 19 + 15;

  // SOCKS5 CONNECT with a login: greeting, login and request in, their answers and the relayed bytes out.
  const std::string greeting = "\x05\x01\x02"s + userPass("alice", "secret-1") + connectTo(collector.endpoint());
  auto socks = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(socks.send(greeting + "abc"));
  EXPECT_EQ(socks.readExactly(14).size(), 14u);
  socks.shutdownSend();
  EXPECT_EQ(socks.readToEnd(), "127.0.0.2 abc");
  in += greeting.size() + 3;
  out += 14 + 13;

  // A refused CONNECT: a dial failure; its 503 goes out like any answer.
  uint16_t closed = loopback::BlockingListener().endpoint().port;
  const std::string refusedHead = "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\nHost: x\r\n" +
                                  "Proxy-Authorization: " + basic("alice:secret-1") + "\r\nConnection: close\r\n\r\n";
  auto refused = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(refused.send(refusedHead));
  auto answer = refused.readToEnd();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 ")) << *answer;
  in += refusedHead.size();
  out += answer->size();

  // A plain request refused for its credentials, then passed on the same connection.
  auto plain = BlockingTcp::connect(port.endpoint());
  const std::string first = get(origin, "/peer", basic("alice:oops"));
  const std::string second = get(origin, "/peer", basic("alice:secret-1"));
  ASSERT_TRUE(plain.send(first));
  auto [refusedHeadOut, refusedBody] = readAnswer(plain);
  ASSERT_TRUE(plain.send(second));
  auto [passedHead, passedBody] = readAnswer(plain);
  EXPECT_EQ(passedBody, "127.0.0.2");
  plain.close();
  in += first.size() + second.size();
  out += refusedHeadOut.size() + refusedBody.size() + passedHead.size() + passedBody.size();

  EXPECT_EQ(openWhenSettled(port, metrics::Protocol::Connect), 0);
  EXPECT_EQ(openWhenSettled(port, metrics::Protocol::Socks5TCP), 0);
  EXPECT_EQ(openWhenSettled(port, metrics::Protocol::HTTP), 0);
  const auto& c = counters(port);
  EXPECT_EQ(c.bytesFromClients.load(), in);
  EXPECT_EQ(c.bytesToClients.load(), out);
  EXPECT_EQ(total(port, metrics::Protocol::Connect), 2u);
  EXPECT_EQ(total(port, metrics::Protocol::Socks5TCP), 1u);
  EXPECT_EQ(total(port, metrics::Protocol::HTTP), 1u);
  EXPECT_EQ(total(port, metrics::Protocol::Socks5UDP), 0u);
  EXPECT_EQ(c.dialFailures.load(), 1u);
  EXPECT_EQ(c.authFailures.load(), 1u);

  // The page of GET /metrics shows them under the port's number.
  std::string page = metrics::GetMetrics().render({}, std::chrono::steady_clock::now());
  const std::string label = "{port=\"" + std::to_string(port.number) + "\"";
  EXPECT_NE(page.find("korvane_port_bytes_in_total" + label + "} " + std::to_string(in) + "\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("korvane_port_connections_total" + label + ",protocol=\"connect\"} 2\n"), std::string::npos)
      << page;
}

}  // namespace
}  // namespace korvane::proxytest
