// Source-bound dialing on loopback: 127.0.0.0/8 is all local on Linux, so a "modem address" can be
// 127.0.0.2 and the listener sees which address a connection came from. Names are answered by a tiny
// DNS server standing in for the fallback server (KORVANE_FALLBACK_DNS, set by main below): loopback
// addresses belong to no adapter with a gateway, so the fallback is what a dial from them asks.

#include "http/client.hpp"
#include "net/netutils.hpp"
#include "support/environment.hpp"
#include "support/io_thread.hpp"
#include "support/socket_calls.hpp"
#include "support/tiny_dns.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <memory>
#include <optional>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

// The stand-in fallback server's address: one per test process, derived from the process ID, so test
// processes run side by side (ctest -j) each have their own port 53.
const std::string& fallbackDNS() {
  static const std::string address = [] {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(100 + (pid >> 16 & 0x3f)) + "." + std::to_string(pid >> 8 & 0xff) + "." +
           std::to_string(pid & 0xff);
  }();
  return address;
}

// The loop the test bodies drive their coroutines on. It lives in main(), so that its thread ends
// before the program's exit handlers (OpenSSL's among them) run.
loopback::IoThread* theLoop = nullptr;
loopback::IoThread& loop() { return *theLoop; }

bool ipv6Loopback() {
  asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// A listener on a loopback address; accept() only after a dial has succeeded, so it never waits.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor;
  explicit Listener(const char* host) : acceptor(io, {asio::ip::make_address(host), 0}) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string hostPort() const {
    auto a = acceptor.local_endpoint().address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port());
  }
  std::string acceptedFrom() { return acceptor.accept().remote_endpoint().address().to_string(); }
};

TEST(DialTCP, LeavesFromTheLocalAddress) {
  struct Case {
    const char* network;
    Address local;
    const char* listenOn;
  };
  std::vector<Case> cases = {
      {"tcp", Address::parse("127.0.0.2"), "127.0.0.1"},
      {"tcp4", Address::parse("127.0.0.3").to4(), "127.0.0.1"},
  };
  if (ipv6Loopback()) cases.push_back({"tcp6", Address::parse("::1"), "::1"});
  for (const auto& c : cases) {
    Listener listener(c.listenOn);
    auto conn = loop().run(DialContext(c.local).dialTCP(c.network, listener.hostPort()));
    ASSERT_TRUE(conn.ok()) << c.network << ": " << conn.error();
    EXPECT_EQ(listener.acceptedFrom(), c.local.String()) << c.network;
    EXPECT_EQ(conn->local_endpoint().address().to_string(), c.local.String()) << c.network;

    tcp::no_delay noDelay;
    asio::socket_base::keep_alive keepAlive;
    conn->get_option(noDelay);
    conn->get_option(keepAlive);
    EXPECT_TRUE(noDelay.value()) << c.network;
    EXPECT_TRUE(keepAlive.value()) << c.network;
  }
}

class DialThroughDNS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = std::make_unique<loopback::TinyDns>(fallbackDNS(), 53,
                                               loopback::TinyDns::Zone{
                                                   {"v4only.test", {{"127.0.0.1"}, {}}},
                                                   {"both.test", {{"127.0.0.1"}, {"::1"}}},
                                                   {"v6only.test", {{}, {"::1"}}},
                                               });
  }
  static void TearDownTestSuite() { dns_.reset(); }
  void SetUp() override {
    if (dns_->bindError().empty()) return;
    if (!loopback::sockets::mayBindLowPorts()) GTEST_SKIP() << "needs root for a DNS server on port 53: " << dns_->bindError();
    FAIL() << dns_->bindError();
  }
  static std::unique_ptr<loopback::TinyDns> dns_;
};
std::unique_ptr<loopback::TinyDns> DialThroughDNS::dns_;

TEST_F(DialThroughDNS, LiteralDestinationsAskNoDNSAndErrorsSayWhy) {
  Listener open("127.0.0.1");
  uint16_t closedPort;
  {
    Listener closed("127.0.0.1");
    closedPort = closed.port();
  }
  const std::string closedTarget = "127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    const char* network;
    Address local;
    std::string target;
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {"tcp", Address::parse("127.0.0.2"), open.hostPort(), ""},
      {"tcp", Address::parse("127.0.0.2"), closedTarget,
       "dial tcp 127.0.0.2:0->" + closedTarget + ": connect: connection refused"},
      {"tcp", Address::parse("192.0.2.1"), open.hostPort(),
       "dial tcp 192.0.2.1:0->" + open.hostPort() + ": bind: cannot assign requested address"},
      {"tcp", Address::parse("127.0.0.2"), "[::1]:" + std::to_string(open.port()),
       "dial tcp: address 127.0.0.2:0: no suitable address found"},
      {"tcp6", Address::parse("127.0.0.2"), open.hostPort(), "address 127.0.0.2: no suitable address found"},
      {"tcp", Address{}, open.hostPort(), "missing address"},
  };
  for (const auto& c : cases) {
    auto conn = loop().run(DialContext(c.local).dialTCP(c.network, c.target));
    if (c.error.empty()) {
      ASSERT_TRUE(conn.ok()) << c.target << ": " << conn.error();
      EXPECT_EQ(open.acceptedFrom(), "127.0.0.2");
    } else {
      ASSERT_FALSE(conn.ok()) << c.target;
      EXPECT_EQ(conn.error().text(), c.error);
    }
  }
  EXPECT_TRUE(dns_->questions().empty()) << ::testing::PrintToString(dns_->questions());
}

// A name is resolved through the DNS server for the local address, and only an answer of the local
// address's family is dialed.
TEST_F(DialThroughDNS, NamesResolveToTheLocalAddressFamily) {
  Listener v4("127.0.0.1");
  std::optional<Listener> v6;
  if (ipv6Loopback()) v6.emplace("::1");
  struct Case {
    Address local;
    std::string target;
    std::string error;  // empty: connects from `local`
    bool needsV6;
  };
  const std::string p4 = std::to_string(v4.port());
  const std::string p6 = v6 ? std::to_string(v6->port()) : "1";
  const Case cases[] = {
      {Address::parse("127.0.0.2"), "v4only.test:" + p4, "", false},
      {Address::parse("127.0.0.2"), "both.test:" + p4, "", false},
      {Address::parse("::1"), "both.test:" + p6, "", true},
      {Address::parse("127.0.0.2"), "v6only.test:" + p4, "hostname v6only.test not support ipv6", false},
      {Address::parse("::1"), "v4only.test:" + p6, "hostname v4only.test not support ipv6", true},
      {Address::parse("127.0.0.2"), "nosuch.test:" + p4, "lookup nosuch.test on " + fallbackDNS() + ":53: no such host", false},
  };
  for (const auto& c : cases) {
    if (c.needsV6 && !v6) continue;
    auto conn = loop().run(DialContext(c.local).dialTCP("tcp", c.target));
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.ok()) << c.target;
      EXPECT_EQ(conn.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << c.target << " from " << c.local << ": " << conn.error();
    EXPECT_EQ((c.local.isIPv4() ? v4 : *v6).acceptedFrom(), c.local.String()) << c.target;
  }
  auto asked = dns_->questions();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "v4only.test A"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "v4only.test AAAA"), asked.end());
}

TEST_F(DialThroughDNS, ADestinationWithoutPortIsAnEmptyNameThatDoesNotResolve) {
  auto conn = loop().run(DialContext(Address::parse("127.0.0.2")).dialTCP("tcp", "v4only.test"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "lookup  on " + fallbackDNS() + ":53: no such host");
}

TEST_F(DialThroughDNS, UDPLeavesFromTheLocalAddress) {
  asio::io_context io;
  udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(server.local_endpoint().port());
  for (const std::string& target : {"127.0.0.1:" + port, "v4only.test:" + port}) {
    auto sock = loop().run(DialContext(Address::parse("127.0.0.2")).dialUDP("udp", target));
    ASSERT_TRUE(sock.ok()) << target << ": " << sock.error();
    ASSERT_EQ(sock->send(asio::buffer(std::string_view("ping"))), 4u);
    char buf[16];
    udp::endpoint from;
    size_t n = server.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string_view(buf, n), "ping");
    EXPECT_EQ(from.address().to_string(), "127.0.0.2") << target;
  }
  auto wrongKind = loop().run(DialContext(Address::parse("127.0.0.2")).dialTCP("udp", "127.0.0.1:" + port));
  ASSERT_FALSE(wrongKind.ok());
}

// The client's time-out covers the TLS handshake too: a server that accepts and then stays silent
// cannot hold a request (a public-address probe, say) beyond it.
TEST(GetHTTPClientWithCustomDialer, GivesUpOnASilentServerAtItsTimeout) {
  Listener silent("127.0.0.1");
  auto client = GetHTTPClientWithCustomDialer(Address::parse("127.0.0.2"), 500ms);
  http::Request request;
  request.url = "https://" + silent.hostPort() + "/";
  auto response = loop().run(client.send(std::move(request)));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text(), "Get \"https://" + silent.hostPort() +
                                         "/\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(silent.acceptedFrom(), "127.0.0.2");
}

}  // namespace
}  // namespace korvane::net

int main(int argc, char** argv) {
  // Before anything reads the settings.
  korvane::testenv::set("KORVANE_FALLBACK_DNS", korvane::net::fallbackDNS().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  korvane::loopback::IoThread loop;
  korvane::net::theLoop = &loop;
  return RUN_ALL_TESTS();
}
