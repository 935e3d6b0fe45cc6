// Adapter discovery, source-bound dialing and public-address probes against the lab's simulated
// modems (lab/README.md): two modems, each a namespace behind one link of the host namespace, with its
// own DNS, NAT and public address, in front of an internet namespace with the echo and whoami services.
//
// The program runs its tests inside the host namespace of a lab of its own (prefix "kvn<pid>",
// support/lab_session.hpp): every thread, socket and routing-table view of the tests is the host
// namespace's, exactly as the service would see a modem farm.

#include "net/ip_controller.hpp"
#include "net/netutils.hpp"
#include "net/network_hw_driver.hpp"
#include "support/io_thread.hpp"
#include "support/lab_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace korvane::net {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// The loop the test bodies drive their coroutines on. It lives in runTests(), so that its thread ends
// before the program's exit handlers (OpenSSL's among them) run.
loopback::IoThread* theLoop = nullptr;
loopback::IoThread& loop() { return *theLoop; }

using labtest::lab;
using labtest::labctl;
using labtest::labJSON;

struct Modem {
  int index = 0;
  std::string iface, address, address6, gateway, publicIP, publicIP6, whoami, whoami6;
};

Modem modem(int i) {
  const auto& m = lab().status.at("modems").as_array().at(i - 1).as_object();
  auto text = [&](const char* key) { return m.at(key).is_string() ? std::string(m.at(key).as_string()) : ""; };
  return Modem{i,
               text("host_interface"),
               text("host_address"),
               text("host_address6"),
               text("gateway"),
               text("public_address"),
               text("public_address6"),
               text("whoami_address"),
               "2001:db8::" + std::to_string(200 + i)};
}

void refreshStatus() { lab().status = labJSON("status").as_object(); }

// "name TYPE from client" for each query in a DNS log ("1", "2" or "inet"); the log is emptied.
std::multiset<std::string> takeDNSLog(const std::string& which) {
  std::multiset<std::string> out;
  const json::value log = labJSON("read-dns-log " + which + " --clear");
  for (const auto& q : log.as_array()) {
    const auto& o = q.as_object();
    out.insert(std::string(o.at("name").as_string()) + " " + std::string(o.at("type").as_string()) + " from " +
               std::string(o.at("client").as_string()));
  }
  return out;
}

void shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

awaitable<std::optional<std::string>> readToEnd(TcpSocket& sock) {
  std::string out;
  std::string buf(1024, '\0');
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf));
    out.append(buf, 0, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return std::nullopt;
  }
}

awaitable<std::optional<std::string>> receiveOne(UdpSocket& sock) {
  char buf[512];
  auto [ec, n] = co_await sock.async_receive(asio::buffer(buf));
  if (ec) co_return std::nullopt;
  co_return std::string(buf, n);
}

// Everything a test waits for from the lab comes within this; a fault shows as a failure, not a hang.
template <class T>
awaitable<std::optional<T>> within(awaitable<std::optional<T>> op) {
  auto r = co_await (std::move(op) || sleepFor(10s));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// The whoami port answers "<client address> <client port>\n": the address the internet saw.
std::string seenAs(const std::string& answer) { return answer.substr(0, answer.find(' ')); }

std::vector<std::string> texts(const std::vector<Address>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab().unavailable.empty()) GTEST_SKIP() << lab().unavailable;
    ASSERT_EQ(lab().failure, "");
    refreshStatus();
    auto devices = GetNetworkHWDriver().GetNetworkDevices();
    ASSERT_TRUE(devices.ok()) << devices.error();
    devices_ = *devices;
    for (const char* log : {"1", "2", "inet"}) takeDNSLog(log);
  }

  // Leaves the lab as it was for the next test in this process.
  void TearDown() override {
    if (!lab().unavailable.empty() || !lab().failure.empty()) return;
    labctl("set-echo-mode ip");
    for (int i : {1, 2}) labctl("wan " + std::to_string(i) + " up");
    for (const auto& [iface, cidr] : added_) std::system(("ip addr del " + cidr + " dev " + iface).c_str());
  }

  void addAddress(const std::string& iface, const std::string& cidr) {
    shell("ip addr add " + cidr + " dev " + iface);
    added_.emplace_back(iface, cidr);
  }

  const NetworkDevice* device(const std::string& name) const {
    for (const auto& d : devices_) {
      if (d.Name == name) return &d;
    }
    return nullptr;
  }

  std::vector<NetworkDevice> devices_;
  std::vector<std::pair<std::string, std::string>> added_;
};

TEST_F(Lab, EveryModemLinkIsADeviceAndAllItsAddressesLeadToItsGateway) {
  std::vector<std::string> names;
  for (const auto& d : devices_) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"usb1", "usb2"})) << "loopback has no gateway and is no device";

  for (int i : {1, 2}) {
    Modem m = modem(i);
    const NetworkDevice* d = device(m.iface);
    ASSERT_NE(d, nullptr) << m.iface;
    // Both links have a default route; each device gets its own, not the one with the lowest metric.
    EXPECT_EQ(d->Gateway.String(), m.gateway);
    // The kernel's own report of the link's hardware address, as an operator would read it.
    auto link = labtest::run("ip -o link show dev " + m.iface + " | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2");
    ASSERT_EQ(link.rc, 0);
    EXPECT_EQ(d->HardwareAddress + "\n", link.out) << m.iface;
    EXPECT_NE(d->HardwareAddress, "") << m.iface;
    auto ips = texts(d->LocalIPs);
    EXPECT_NE(std::find(ips.begin(), ips.end(), m.address), ips.end()) << m.iface;
    EXPECT_NE(std::find(ips.begin(), ips.end(), m.address6), ips.end()) << m.iface;
    EXPECT_TRUE(std::any_of(ips.begin(), ips.end(), [](auto& t) { return t.starts_with("fe80:"); })) << m.iface;
    for (const auto& ip : d->LocalIPs) {
      auto [gw, found] = GetNetworkHWDriver().GetGatewayByLocalIP(ip);
      EXPECT_TRUE(found) << ip;
      EXPECT_EQ(gw.String(), m.gateway) << ip;
      auto record = GetNetworkHWDriver().GetLocalIPRecord(ip, d->ID);
      ASSERT_TRUE(record) << ip;
      EXPECT_EQ(record->Interface, m.iface) << ip;
      EXPECT_EQ(record->Gateway.String(), m.gateway) << ip;
    }
  }
}

// The second modem's link does not carry the default route with the lowest metric: without binding
// to its interface its traffic would leave through the first modem.
TEST_F(Lab, EachModemAddressLeavesThroughItsModemAndAsksItsDNS) {
  for (int i : {1, 2}) {
    Modem m = modem(i);
    SourceBoundDialer dialer = DialContext(Address::parse(m.address));

    auto conn = loop().run(dialer.dialTCP("tcp", "whoami.lab.test:8"));
    ASSERT_TRUE(conn.ok()) << m.address << ": " << conn.error();
    EXPECT_EQ(conn->remote_endpoint().address().to_string(), m.whoami) << "answered by another modem's DNS";
    auto answer = loop().run(within(readToEnd(*conn)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(seenAs(*answer), m.publicIP) << m.address;

    auto udpSock = loop().run(dialer.dialUDP("udp", "whoami.lab.test:8"));
    ASSERT_TRUE(udpSock.ok()) << udpSock.error();
    udpSock->send(asio::buffer(std::string_view("who")));
    auto datagram = loop().run(within(receiveOne(*udpSock)));
    ASSERT_TRUE(datagram.has_value()) << "no UDP answer through modem " << i;
    EXPECT_EQ(seenAs(*datagram), m.publicIP);

    auto client = GetHTTPClientWithCustomDialer(Address::parse(m.address), 10s);
    http::Request req;
    req.url = "https://origin.lab.test/ip";
    auto resp = loop().run(client.send(std::move(req)));
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ((*resp)->status, 200);
    auto body = loop().run((*resp)->readAll());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, m.publicIP + "\n");

    auto log = takeDNSLog(std::to_string(i));
    EXPECT_EQ(log.count("whoami.lab.test A from " + m.address), 2u);
    EXPECT_EQ(log.count("origin.lab.test A from " + m.address), 1u);
  }
  EXPECT_TRUE(takeDNSLog("inet").empty());
}

TEST_F(Lab, LiteralDestinationsSendNoDNSQuery) {
  Modem m = modem(1);
  struct Case {
    std::string local, target, seenAs;
  };
  const Case cases[] = {
      {m.address, "203.0.113.250:8", m.publicIP},
      {m.address6, "[2001:db8::250]:8", m.publicIP6},
  };
  for (const auto& c : cases) {
    auto conn = loop().run(DialContext(Address::parse(c.local)).dialTCP("tcp", c.target));
    ASSERT_TRUE(conn.ok()) << c.target << ": " << conn.error();
    auto answer = loop().run(within(readToEnd(*conn)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(seenAs(*answer), c.seenAs);
  }
  for (const char* log : {"1", "2", "inet"}) EXPECT_TRUE(takeDNSLog(log).empty()) << log;
}

// The host namespace's range of local ports, narrowed for one test and put back after it.
class LocalPortRange {
 public:
  explicit LocalPortRange(const std::string& range) : saved_(current()) { set(range); }
  ~LocalPortRange() { set(saved_); }
  static std::string current() {
    std::ifstream file(kPath);
    std::string low, high;
    file >> low >> high;
    return low + " " + high;
  }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/ip_local_port_range";
  static void set(const std::string& range) { std::ofstream(kPath) << range << "\n"; }
  std::string saved_;
};

// Connections from one modem address, held open together, each to a different destination: they share
// local ports, as connections to different destinations may, instead of needing one each, so a range of
// two ports carries four of them. A port per connection is what ran out under a high rate of new
// connections ("bind: address already in use").
TEST_F(Lab, ConnectionsToDifferentDestinationsShareLocalPorts) {
  Modem m = modem(1);
  LocalPortRange narrowed("40000 40001");
  ASSERT_EQ(LocalPortRange::current(), "40000 40001");
  std::vector<TcpSocket> held;
  for (const char* target : {"203.0.113.250:8", "203.0.113.251:8", "203.0.113.201:8", "203.0.113.202:8"}) {
    auto conn = loop().run(DialContext(Address::parse(m.address)).dialTCP("tcp", target));
    ASSERT_TRUE(conn.ok()) << target << ": " << conn.error();
    auto answer = loop().run(within(readToEnd(*conn)));
    ASSERT_TRUE(answer.has_value()) << target;
    EXPECT_EQ(seenAs(*answer), m.publicIP) << target;
    held.push_back(std::move(*conn));
  }
}

// The fallback server is modem 2's DNS here (main sets KORVANE_FALLBACK_DNS), so its answer for
// whoami tells it apart from modem 1's.
TEST_F(Lab, AnAddressNoEnumerationHasSeenAsksTheFallbackServer) {
  Modem m1 = modem(1), m2 = modem(2);
  addAddress(m1.iface, "192.168.11.101/24");
  auto conn = loop().run(DialContext(Address::parse("192.168.11.101")).dialTCP("tcp", "whoami.lab.test:8"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote_endpoint().address().to_string(), m2.whoami);
  auto answer = loop().run(within(readToEnd(*conn)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(seenAs(*answer), m1.publicIP) << "the address sits on modem 1's link";
  EXPECT_EQ(takeDNSLog("2").count("whoami.lab.test A from " + m2.address), 1u);
  EXPECT_TRUE(takeDNSLog("1").empty());
}

TEST_F(Lab, NamesResolveToTheLocalAddressFamilyThroughTheIPv4Gateway) {
  Modem m = modem(1);
  const struct {
    std::string local, target, error;
  } failures[] = {
      {m.address, "v6only.lab.test:80", "hostname v6only.lab.test not support ipv6"},
      {m.address6, "v4only.lab.test:80", "hostname v4only.lab.test not support ipv6"},
  };
  for (const auto& c : failures) {
    auto conn = loop().run(DialContext(Address::parse(c.local)).dialTCP("tcp", c.target));
    ASSERT_FALSE(conn.ok()) << c.target;
    EXPECT_EQ(conn.error().text(), c.error);
  }

  auto conn = loop().run(DialContext(Address::parse(m.address6)).dialTCP("tcp", "whoami.lab.test:8"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote_endpoint().address().to_string(), m.whoami6);
  auto answer = loop().run(within(readToEnd(*conn)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(seenAs(*answer), m.publicIP6);

  auto log = takeDNSLog("1");
  for (const char* name : {"v6only.lab.test", "v4only.lab.test", "whoami.lab.test"}) {
    EXPECT_EQ(log.count(std::string(name) + " AAAA from " + m.address), 1u) << name;
  }
}

TEST_F(Lab, ReachableAddressesComeInOrderWithTheirPublicAddresses) {
  Modem m = modem(1);
  addAddress(m.iface, "192.168.11.9/24");
  addAddress(m.iface, "192.168.11.10/24");
  auto devices = GetNetworkHWDriver().GetNetworkDevices();
  ASSERT_TRUE(devices.ok());
  devices_ = *devices;
  const NetworkDevice* d = device(m.iface);
  ASSERT_NE(d, nullptr);
  std::string linkLocal;
  for (const auto& ip : d->LocalIPs) {
    if (ip.String().starts_with("fe80:")) linkLocal = ip.String();
  }
  ASSERT_NE(linkLocal, "");

  ::testing::internal::CaptureStderr();
  auto reachable = loop().run(GetLocalIpsHasInternetConn(*d));
  std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(texts(reachable),
            (std::vector<std::string>{"192.168.11.9", "192.168.11.100", "192.168.11.10", m.address6}));
  // A link-local address cannot reach the internet: its probe fails and says so.
  EXPECT_NE(logged.find("no internet connection for ip " + linkLocal + "\n"), std::string::npos) << logged;
  for (const auto& ip : reachable) {
    EXPECT_EQ(loop().run(GetIPController().GetPublicIP(ip)).String(), ip.isIPv4() ? m.publicIP : m.publicIP6);
  }
  EXPECT_TRUE(loop().run(GetIPController().GetPublicIP(Address::parse(linkLocal))).empty());
  EXPECT_TRUE(loop().run(GetLocalIpsHasInternetConn(NetworkDevice{})).empty());
}

TEST_F(Lab, OnlyAnAddressAnswerCountsAsReachingTheInternet) {
  Modem m = modem(2);
  const Address local = Address::parse(m.address);
  const NetworkDevice onlyV4{.ID = 0, .Name = m.iface, .HardwareAddress = {}, .LocalIPs = {local}, .Gateway = {}};
  struct Case {
    const char* what;
    std::string command;
    bool logged;  // no answer at all, as opposed to a wrong one
  };
  const Case cases[] = {
      {"captive portal page", "set-echo-mode html --modem 2", false},
      {"not an address", "set-echo-mode garbage --modem 2", false},
      {"status 500", "set-echo-mode status:500 --modem 2", false},
      {"closed without answer", "set-echo-mode close --modem 2", true},
      {"no answer within 2 s", "set-echo-mode hang --modem 2", true},
      {"modem offline", "wan 2 down", true},
  };
  const std::string line = "no internet connection for ip " + m.address + "\n";
  for (const auto& c : cases) {
    ASSERT_EQ(labctl(c.command).rc, 0) << c.command;
    ::testing::internal::CaptureStderr();
    auto reachable = loop().run(GetLocalIpsHasInternetConn(onlyV4));
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reachable.empty()) << c.what;
    EXPECT_EQ(logged.find(line) != std::string::npos, c.logged) << c.what << ": " << logged;
    labctl("set-echo-mode ip");
    labctl("wan 2 up");
  }

  // The failure is remembered: no new probe until the next renewal or reachability test.
  EXPECT_TRUE(loop().run(GetIPController().GetPublicIP(local)).empty());
  EXPECT_EQ(texts(loop().run(GetLocalIpsHasInternetConn(onlyV4))), std::vector<std::string>{m.address});
  EXPECT_EQ(loop().run(GetIPController().GetPublicIP(local)).String(), m.publicIP);
}

TEST_F(Lab, TheRenewalTaskPicksUpANewPublicAddress) {
  Modem m = modem(1);
  const Address local = Address::parse(m.address);
  IPController controller;
  EXPECT_EQ(loop().run(controller.RenewPublic(local)).String(), m.publicIP);

  auto rotated = labctl("rotate 1");
  ASSERT_EQ(rotated.rc, 0);
  refreshStatus();
  const std::string newPublic = modem(1).publicIP;
  ASSERT_NE(newPublic, m.publicIP);
  EXPECT_EQ(loop().run(controller.GetPublicIP(local)).String(), m.publicIP) << "remembered, not probed again";

  asio::cancellation_signal stop;
  auto renewal = asio::co_spawn(loop().executor(), controller.renewalLoop(300ms),
                                asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  std::string seen;
  for (int i = 0; i < 100 && seen != newPublic; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = loop().run(controller.GetPublicIP(local)).String();
  }
  asio::post(loop().executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  renewal.get();
  EXPECT_EQ(seen, newPublic);
}

// Makes SO_BINDTODEVICE fail with EPERM on the calling thread only, as kernels before 5.7 answer a
// process without CAP_NET_RAW (newer ones let anybody bind a fresh socket to an interface).
bool refuseInterfaceBindingOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_BINDTODEVICE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where binding a socket to an interface is not permitted, the dialer still binds the address and
// tells once how to route by source address. Modem 1 carries the default route with the lowest
// metric, so its address reaches its own modem even without the interface binding.
TEST_F(Lab, WhereInterfaceBindingIsRefusedTheAddressBindingHoldsAndThePolicyRoutingHintComesOnce) {
  Modem m = modem(1);
  std::vector<std::string> answers;
  std::vector<std::string> errors;
  bool refused = false;
  ::testing::internal::CaptureStderr();
  std::thread unprivileged([&] {
    refused = refuseInterfaceBindingOnThisThread();
    if (!refused) return;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await DialContext(Address::parse(m.address)).dialTCP("tcp", "whoami.lab.test:8");
        if (!conn) {
          errors.push_back(conn.error().text());
          continue;
        }
        auto answer = co_await within(readToEnd(*conn));
        answers.push_back(answer.value_or(""));
      }
    }, asio::detached);
    io.run();
  });
  unprivileged.join();
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << "could not install the seccomp filter";

  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(seenAs(a), m.publicIP);
  const std::string hint = "ip rule add from " + m.address + " table 100 && ip route add default via " + m.gateway +
                           " dev " + m.iface + " table 100";
  size_t first = logged.find(hint);
  EXPECT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find(hint, first + 1), std::string::npos) << "logged more than once: " << logged;
}

int runTests() {
  const auto& status = lab().status;
  setenv("SSL_CERT_FILE", status.at("ca_cert").as_string().c_str(), 1);
  setenv("KORVANE_PUBLIC_IP_ECHO_URL", status.at("services").as_object().at("echo_url").as_string().c_str(), 1);
  setenv("KORVANE_FALLBACK_DNS", modem(2).gateway.c_str(), 1);
  loopback::IoThread thread;
  theLoop = &thread;
  return RUN_ALL_TESTS();
}

}  // namespace
}  // namespace korvane::net

int main(int argc, char** argv) {
  return korvane::labtest::runInLab(
      argc, argv, {.letter = 'n', .modems = 2, .ipv6 = true, .runTests = korvane::net::runTests});
}
