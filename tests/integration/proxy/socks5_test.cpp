// The SOCKS5 side of a proxy port, driven by raw sockets (every byte on the wire as RFC 1928 writes it)
// and by curl.

#include "fixtures.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace korvane::proxytest {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

const std::string kNoAuthGreeting = "\x05\x01\x00"s;
const std::string kNoAuthChosen = "\x05\x00"s;

std::string portBytes(uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }

std::string ipv4(const std::string& host, uint16_t port) {
  in_addr a{};
  ::inet_pton(AF_INET, host.c_str(), &a);
  return "\x01"s + std::string(reinterpret_cast<const char*>(&a), 4) + portBytes(port);
}
std::string ipv4(const Endpoint& ep) { return ipv4(ep.host, ep.port); }

std::string domain(const std::string& name, uint16_t port) {
  return "\x03"s + static_cast<char>(name.size()) + name + portBytes(port);
}

std::string request(uint8_t command, const std::string& address) {
  return "\x05"s + static_cast<char>(command) + "\x00"s + address;
}

std::string failure(uint8_t rep) { return "\x05"s + static_cast<char>(rep) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

TEST(SOCKS5, CurlReachesTheOriginFromThePortsAddress) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  auto got = curl({"--noproxy", "", "--socks5", port.url(), origin.url("/peer")});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(got.out, "127.0.0.2");
}

// A name the client leaves to the proxy is resolved by the port's own DNS, as the HTTP side does.
TEST(SOCKS5, NamesAreResolvedThroughThePortsDNS) {
  auto* dns = dnsServer();
  if (!dns) GTEST_SKIP() << "cannot bind a DNS server on port 53 here";
  Port port = openPort("127.0.0.2");
  Origin origin;
  std::string url = "http://origin.test:" + std::to_string(origin.endpoint().port) + "/peer";
  auto got = curl({"--noproxy", "", "--socks5-hostname", port.url(), url});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(got.out, "127.0.0.2");
  auto questions = dns->questions();
  EXPECT_NE(std::find(questions.begin(), questions.end(), "origin.test A"), questions.end());
}

TEST(SOCKS5, RefusalsAnswerWithTheirReplyCodeAndClose) {
  Port port = openPort("127.0.0.2");
  uint16_t closed = loopback::BlockingListener().endpoint().port;
  bool haveDNS = dnsServer() != nullptr;
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"only user name and password offered", "\x05\x01\x02"s, "\x05\xff"s},
      {"request of another version", kNoAuthGreeting + "\x04\x01\x00"s + ipv4("127.0.0.1", 80), kNoAuthChosen},
      {"BIND", kNoAuthGreeting + request(2, ipv4("127.0.0.1", 80)), kNoAuthChosen + failure(7)},
      {"unknown command", kNoAuthGreeting + request(9, ipv4("127.0.0.1", 80)), kNoAuthChosen + failure(7)},
      {"unknown address type", kNoAuthGreeting + "\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50"s, kNoAuthChosen + failure(8)},
      {"refused port", kNoAuthGreeting + request(1, ipv4("127.0.0.1", closed)), kNoAuthChosen + failure(5)},
      // Without the DNS server the lookup itself is refused; that too leaves the host unreachable.
      {haveDNS ? "unknown name" : "name whose lookup is refused", kNoAuthGreeting + request(1, domain("nx.test", 80)),
       kNoAuthChosen + failure(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(conn.send(c.sent));
    EXPECT_EQ(conn.readToEnd(), c.answer);
  }
}

// A client may write its greeting and request byte by byte, or all at once with its first data behind.
TEST(SOCKS5, ConnectRelaysWhateverTheSegmentsAre) {
  Port port = openPort("127.0.0.2");
  Collector collector;
  std::string all = kNoAuthGreeting + request(1, ipv4(collector.endpoint()));
  struct Case {
    std::string name;
    bool byteByByte;
  };
  for (Case c : {Case{"one byte per segment", true}, Case{"all at once with data", false}}) {
    SCOPED_TRACE(c.name);
    auto conn = BlockingTcp::connect(port.endpoint());
    if (c.byteByByte) {
      for (char ch : all) {
        ASSERT_TRUE(conn.send(std::string(1, ch)));
        std::this_thread::sleep_for(5ms);  // pacing only: gives each byte a segment of its own
      }
    } else {
      ASSERT_TRUE(conn.send(all + "early "));
    }
    std::string reply = conn.readExactly(2 + 10);
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 2), kNoAuthChosen);
    // Succeeded, bound to the outbound connection's own address.
    EXPECT_EQ(reply.substr(2, 8), "\x05\x00\x00\x01\x7f\x00\x00\x02"s);
    EXPECT_NE(reply.substr(10, 2), "\x00\x00"s);
    ASSERT_TRUE(conn.send("data"));
    conn.shutdownSend();
    EXPECT_EQ(conn.readToEnd(), c.byteByByte ? "127.0.0.2 data" : "127.0.0.2 early data");
  }
}

struct Association {
  BlockingTcp control;
  Endpoint relay;
};

// Opens a UDP association for `requested` (the client's own address as it announces it).
Association associate(const Port& port, const std::string& requested) {
  Association a;
  a.control = BlockingTcp::connect(port.endpoint());
  a.control.send(kNoAuthGreeting + request(3, requested));
  std::string reply = a.control.readExactly(12);
  EXPECT_EQ(reply.substr(0, 2), kNoAuthChosen);
  EXPECT_EQ(reply.substr(2, 8), "\x05\x00\x00\x01\x00\x00\x00\x00"s) << "succeeded, unspecified address";
  if (reply.size() == 12)
    a.relay = {"127.0.0.1", static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 | static_cast<uint8_t>(reply[11]))};
  return a;
}

std::string udpHeader(const std::string& address) { return "\x00\x00\x00"s + address; }

TEST(SOCKS5UDP, DatagramsMakeTheRoundTripFromThePortsAddress) {
  Port port = openPort("127.0.0.2");
  UdpEcho echo;
  Association a = associate(port, ipv4("0.0.0.0", 0));
  BlockingUdp client;
  ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(echo.endpoint())) + "ping"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  std::string header = udpHeader(ipv4(echo.endpoint()));
  ASSERT_TRUE(answer->data.starts_with(header)) << testing::PrintToString(answer->data);
  EXPECT_TRUE(answer->data.substr(header.size()).starts_with("127.0.0.2:")) << answer->data;
  EXPECT_TRUE(answer->data.ends_with(" ping")) << answer->data;

  // The second datagram of the pair takes the same outbound socket: the echo sees the same source port.
  ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(echo.endpoint())) + "again"));
  auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.substr(0, second->data.find(' ')), answer->data.substr(0, answer->data.find(' ')));
}

TEST(SOCKS5UDP, ANameIsResolvedThroughThePortsDNSAndAnsweredUnderIt) {
  auto* dns = dnsServer();
  if (!dns) GTEST_SKIP() << "cannot bind a DNS server on port 53 here";
  Port port = openPort("127.0.0.2");
  UdpEcho echo;
  Association a = associate(port, ipv4("0.0.0.0", 0));
  BlockingUdp client;
  std::string header = udpHeader(domain("origin.test", echo.endpoint().port));
  ASSERT_TRUE(client.sendTo(a.relay, header + "ping"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->data.starts_with(header + "127.0.0.2:")) << testing::PrintToString(answer->data);
}

// Only the client the association was made for may use it: the address and the port it named count.
TEST(SOCKS5UDP, DatagramsFromOtherSourcesAreDropped) {
  Port port = openPort("127.0.0.2");
  struct Case {
    std::string name;
    std::string announcedHost;  // the announced port is the allowed sender's own, or 0
    bool announcePort;
    std::string allowedHost, otherHost;
  };
  const Case cases[] = {
      {"another port", "127.0.0.1", true, "127.0.0.1", "127.0.0.1"},
      {"another address", "127.0.0.9", false, "127.0.0.9", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpEcho echo;
    BlockingUdp allowed(c.allowedHost), other(c.otherHost);
    Association a = associate(port, ipv4(c.announcedHost, c.announcePort ? allowed.local().port : 0));
    std::string header = udpHeader(ipv4(echo.endpoint()));
    ASSERT_TRUE(other.sendTo(a.relay, header + "intruder"));
    ASSERT_TRUE(allowed.sendTo(a.relay, header + "client"));
    auto answer = allowed.receive();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->data.ends_with(" client")) << answer->data;
    // The intruder's datagram came first and was handled first: had it been relayed, the echo would have it.
    EXPECT_EQ(echo.received(), 1);
  }
}

// A destination that answers with ICMP "port unreachable" makes sends on its pair's socket fail; that costs
// the pair, not the client's other destinations.
TEST(SOCKS5UDP, ARefusingDestinationLeavesTheOthersWorking) {
  Port port = openPort("127.0.0.2");
  UdpEcho echo;
  uint16_t closed = BlockingUdp().local().port;  // free again once the socket is gone
  Association a = associate(port, ipv4("0.0.0.0", 0));
  BlockingUdp client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4("127.0.0.1", closed)) + "lost"));
  ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(echo.endpoint())) + "ping"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->data.ends_with(" ping")) << answer->data;
}

// The association lives as long as its control connection: once the client closes that, the relay's UDP
// port is closed too, which a connected UDP socket learns from the ICMP answer to its next datagram.
TEST(SOCKS5UDP, ClosingTheControlConnectionEndsTheAssociation) {
  Port port = openPort("127.0.0.2");
  UdpEcho echo;
  Association a = associate(port, ipv4("0.0.0.0", 0));
  loopback::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(a.relay.port);
  ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
  ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
  std::string datagram = udpHeader(ipv4(echo.endpoint())) + "ping";
  auto exchange = [&] {
    ::send(probe.get(), datagram.data(), datagram.size(), 0);
    pollfd p{probe.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return 0;  // nothing yet
    char buf[512];
    return ::recv(probe.get(), buf, sizeof buf, 0) > 0 ? 1 : -errno;
  };
  ASSERT_EQ(exchange(), 1) << "the association works while its control connection is open";

  a.control.close();
  int outcome = 1;
  for (int i = 0; i < 50 && outcome != -ECONNREFUSED; ++i) outcome = exchange();
  EXPECT_EQ(outcome, -ECONNREFUSED);
}

// The process's UDP sockets bound to the port's address, where the association's outbound sockets
// live. Counting every descriptor instead would also count the port's other work, which opens and
// closes sockets of its own while a test runs.
size_t udpSocketsOnPortAddress() {
  std::set<std::string> ours;  // inodes of the process's sockets
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, column, inode;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> column;  // state, queues, timer, retransmits, uid, time-out
    fields >> inode;
    if (local.starts_with("0200007F:") && ours.contains(inode)) ++count;  // 127.0.0.2, in network order
  }
  return count;
}

// Each destination costs the association an outbound socket: 2,000 of them leave it with at most its
// limit, the one idle longest making room, and a new destination still works when it is full.
TEST(SOCKS5UDP, AnAssociationHoldsAtMostItsLimitOfDestinations) {
  const size_t limit = shortLimits().udpDestinations;
  Port port = openPortWithShortLimits("127.0.0.2");
  // Takes what is sent to its port on every 127.x address, and never answers.
  BlockingUdp silent("0.0.0.0");
  UdpEcho echo;
  Association a = associate(port, ipv4("0.0.0.0", 0));
  BlockingUdp client;
  const size_t before = udpSocketsOnPortAddress();
  for (int i = 0; i < 2000; ++i) {
    std::string to = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(to, silent.local().port)) + "x"));
    // In rounds that fit the relay's receive buffer. Datagrams are taken in order: once this one is
    // answered, the relay has seen all the others.
    if (i % 100 != 99) continue;
    ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(echo.endpoint())) + "ping"));
    auto answer = client.receive();
    ASSERT_TRUE(answer) << "after " << i + 1 << " destinations";
    EXPECT_TRUE(answer->data.ends_with(" ping")) << answer->data;
    EXPECT_LE(udpSocketsOnPortAddress(), before + limit) << "after " << i + 1 << " destinations";
  }
}

// A destination nothing moves to or from for its limit is dropped; one in use is kept, on its socket.
TEST(SOCKS5UDP, AnIdleDestinationIsDroppedAndAnActiveOneKept) {
  const auto idle = shortLimits().udpDestinationIdle;
  Port port = openPortWithShortLimits("127.0.0.2");
  BlockingUdp silent;
  UdpEcho echo;
  Association a = associate(port, ipv4("0.0.0.0", 0));
  BlockingUdp client;
  const size_t before = udpSocketsOnPortAddress();
  ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(silent.local())) + "once"));
  std::string source;  // the echo's view of the relay's outbound socket
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(echo.endpoint())) + "ping"));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    std::string from = answer->data.substr(0, answer->data.find(' '));
    if (i == 0) source = from;
    EXPECT_EQ(from, source) << "the active destination lost its socket";
    std::this_thread::sleep_for(idle / 3);
  }
  EXPECT_EQ(udpSocketsOnPortAddress(), before + 1) << "only the active destination's socket is left";
}

// A name the modem's DNS is slow to answer holds up the datagrams for it, not those for other
// destinations: the lookup takes seconds before it gives up, the other answer comes at once.
TEST(SOCKS5UDP, ASlowLookupHoldsUpOnlyItsOwnDestination) {
  auto* dns = dnsServer();
  if (!dns) GTEST_SKIP() << "cannot bind a DNS server on port 53 here";
  Port port = openPort("127.0.0.2");
  UdpEcho echo;
  Association a = associate(port, ipv4("0.0.0.0", 0));
  BlockingUdp client;
  ASSERT_TRUE(client.sendTo(a.relay, udpHeader(domain("slow.test", echo.endpoint().port)) + "held"));
  ASSERT_TRUE(client.sendTo(a.relay, udpHeader(ipv4(echo.endpoint())) + "ping"));
  auto answer = client.receive(1s);
  ASSERT_TRUE(answer) << "the other destination waited for the lookup";
  EXPECT_TRUE(answer->data.ends_with(" ping")) << answer->data;
  // The lookup never gets an answer: ending the association must cancel it, and the port closes the
  // control connection only once that is done.
  a.control.shutdownSend();
  EXPECT_TRUE(a.control.readToEnd()) << "the association outlived its control connection";
}

}  // namespace
}  // namespace korvane::proxytest
