// Proxy ports in the lab's host namespace (lab/README.md), one per simulated modem: HTTP requests,
// CONNECT tunnels, SOCKS5 CONNECT and SOCKS5 UDP leave through the port's own modem, and host names are
// resolved by that modem's DNS, which alone knows whoami.lab.test under the modem's own address.
//
// The program runs its tests inside the host namespace of a lab of its own (prefix "kvp<pid>",
// support/lab_session.hpp), with the service's event loop on two threads.

#include "core/address.hpp"
#include "core/runtime.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"
#include "support/blocking_socket.hpp"
#include "support/lab_session.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace korvane::proxylab {
namespace {

namespace json = boost::json;
using loopback::BlockingTcp;
using loopback::BlockingUdp;
using loopback::Endpoint;
using namespace std::string_literals;

using labtest::lab;
using labtest::labctl;
using labtest::Output;
using labtest::run;

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char ch : arg) out += ch == '\'' ? "'\\''"s : std::string(1, ch);
  return out + "'";
}

Output curl(std::initializer_list<std::string> args) {
  std::string cmd = "curl --silent --show-error --max-time 20 --noproxy ''";
  for (const auto& a : args) cmd += " " + quoted(a);
  return run(cmd + " 2>&1");
}

std::string text(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

struct Modem {
  int index = 0;
  std::string iface, address, gateway, publicIP, whoami;
};

Modem modem(int i) {
  const auto& m = lab().status.at("modems").as_array().at(i - 1).as_object();
  return Modem{i, text(m, "host_interface"), text(m, "host_address"), text(m, "gateway"), text(m, "public_address"),
               text(m, "whoami_address")};
}

// The names a modem's DNS was asked for since the last call.
std::string takeDNSNames(int i) {
  auto r = labctl("read-dns-log " + std::to_string(i) + " --clear");
  std::string names;
  boost::system::error_code ec;
  auto log = json::parse(r.out, ec);
  if (ec || !log.is_array()) return "unreadable: " + r.out;
  for (const auto& q : log.as_array()) names += text(q.as_object(), "name") + " ";
  return names;
}

// The origin's /info answer: who called (the modem's public address) and which address answered.
struct Info {
  std::string client, server;
};

std::optional<Info> parseInfo(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return Info{text(v.as_object(), "client"), text(v.as_object(), "server")};
}

class ProxyLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab().unavailable.empty()) GTEST_SKIP() << lab().unavailable;
    ASSERT_EQ(lab().failure, "");
    auto devices = net::GetNetworkHWDriver().GetNetworkDevices();
    ASSERT_TRUE(devices.ok()) << devices.error();
    for (int i : {1, 2}) {
      Modem m = modem(i);
      for (const auto& d : *devices) {
        if (d.Name != m.iface) continue;
        // The reconciliation pass opens ports this way: index first, adapter second.
        proxy::Manager().StartHTTPProxyServer(0, d.ID, Address::parse(m.address), d.Gateway, d.Name);
        ports_[i] = static_cast<uint16_t>(proxy::Manager().GetProxyInstance(d.ID, 0).Port);
      }
      ASSERT_NE(ports_[i], 0) << "no port for " << m.iface;
      takeDNSNames(i);
    }
  }

  std::string proxyURL(int i) { return "127.0.0.1:" + std::to_string(ports_[i]); }
  Endpoint proxyEndpoint(int i) { return {"127.0.0.1", ports_[i]}; }

  std::map<int, uint16_t> ports_;
};

TEST_F(ProxyLab, EachPortLeavesThroughItsModemAndAsksItsDNS) {
  const std::string url = "http://whoami.lab.test/info";
  struct Case {
    std::string name;
    std::string flag;
    bool http;
  };
  const Case cases[] = {
      {"HTTP forward", "--proxy", true},
      {"CONNECT tunnel", "--proxytunnel", true},
      {"SOCKS5 with the name left to the proxy", "--socks5-hostname", false},
  };
  for (const auto& c : cases) {
    for (int i : {1, 2}) {
      SCOPED_TRACE(c.name + " through modem " + std::to_string(i));
      Modem m = modem(i);
      Output got = c.flag == "--proxytunnel" ? curl({"--proxytunnel", "--proxy", "http://" + proxyURL(i), url})
                   : c.http                  ? curl({"--proxy", "http://" + proxyURL(i), url})
                                             : curl({"--socks5-hostname", proxyURL(i), url});
      ASSERT_EQ(got.rc, 0) << got.out;
      auto info = parseInfo(got.out);
      ASSERT_TRUE(info) << got.out;
      EXPECT_EQ(info->client, m.publicIP);
      EXPECT_EQ(info->server, m.whoami) << "the name was not resolved by modem " << i << "'s DNS";
      EXPECT_NE(takeDNSNames(i).find("whoami.lab.test"), std::string::npos);
      EXPECT_EQ(takeDNSNames(3 - i).find("whoami.lab.test"), std::string::npos);
    }
  }
}

TEST_F(ProxyLab, TLSPassesThroughATunnel) {
  Output got = curl({"--proxytunnel", "--proxy", "http://" + proxyURL(1), "--cacert",
                     std::string(lab().status.at("ca_cert").as_string()), "https://origin.lab.test/info"});
  ASSERT_EQ(got.rc, 0) << got.out;
  auto info = parseInfo(got.out);
  ASSERT_TRUE(info) << got.out;
  EXPECT_EQ(info->client, modem(1).publicIP);
}

TEST_F(ProxyLab, NamesTheModemsDNSDoesNotKnowFail) {
  Output http = curl({"--include", "--proxy", "http://" + proxyURL(1), "http://nx.lab.test/"});
  EXPECT_TRUE(http.out.starts_with("HTTP/1.1 503 ")) << http.out;
  EXPECT_NE(http.out.find("no such host"), std::string::npos) << http.out;

  auto conn = BlockingTcp::connect(proxyEndpoint(1));
  std::string name = "nx.lab.test";
  ASSERT_TRUE(conn.send("\x05\x01\x00\x05\x01\x00\x03"s + static_cast<char>(name.size()) + name + "\x00\x50"s));
  EXPECT_EQ(conn.readToEnd(), "\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s);
  EXPECT_NE(takeDNSNames(1).find("nx.lab.test"), std::string::npos);
}

TEST_F(ProxyLab, UDPDatagramsToANameLeaveThroughTheModem) {
  auto control = BlockingTcp::connect(proxyEndpoint(2));
  ASSERT_TRUE(control.send("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s));
  std::string reply = control.readExactly(12);
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_EQ(reply.substr(0, 4), "\x05\x00\x05\x00"s);
  Endpoint relay{"127.0.0.1", static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 | static_cast<uint8_t>(reply[11]))};

  auto whoamiPort = static_cast<uint16_t>(lab().status.at("services").as_object().at("udp_whoami_port").to_number<int>());
  std::string name = "whoami.lab.test";
  std::string header = "\x00\x00\x00\x03"s + static_cast<char>(name.size()) + name +
                       static_cast<char>(whoamiPort >> 8) + static_cast<char>(whoamiPort & 0xff);
  BlockingUdp client;
  ASSERT_TRUE(client.sendTo(relay, header + "who?"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->data.starts_with(header)) << testing::PrintToString(answer->data);
  std::string seen = answer->data.substr(header.size());
  EXPECT_EQ(seen.substr(0, seen.find(' ')), modem(2).publicIP) << seen;
  EXPECT_NE(takeDNSNames(2).find("whoami.lab.test"), std::string::npos);
}

int runTests() {
  ::setenv("KORVANE_FALLBACK_DNS", text(lab().status.at("services").as_object(), "fallback_dns").c_str(), 1);
  auto work = asio::make_work_guard(ioContext());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([] { runEventLoop(ioContext()); });
  int rc = RUN_ALL_TESTS();
  ioContext().stop();
  for (auto& t : threads) t.join();
  return rc;
}

}  // namespace
}  // namespace korvane::proxylab

int main(int argc, char** argv) {
  return korvane::labtest::runInLab(argc, argv, {.letter = 'p', .modems = 2, .runTests = korvane::proxylab::runTests});
}
