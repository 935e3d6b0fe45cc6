// The management API against simulated modems in the lab (lab/README.md): three modems, each a
// namespace behind one link of the host namespace with its own NAT and public address. Modem 1 runs
// a Huawei E3372 simulator, modem 2 an OLAX U80 simulator, modem 3 nothing (no supported modem). A
// simulator that accepts a reset hands its modem a new public address (labctl rotate).
//
// The program runs the API server and the tests inside the host namespace of a lab of its own (prefix
// "kva<pid>", support/lab_session.hpp), so the server sees the lab's links as its adapters.
//
// The public addresses and the drivers found are remembered by the process for its whole life, as in
// the service, so each test expects a program of its own: ctest runs them so; by hand, pick one test
// with --gtest_filter.

#include "api/http.hpp"
#include "client.hpp"
#include "core/runtime.hpp"
#include "proxy/manager.hpp"
#include "support/lab_session.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace korvane::api::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using labtest::lab;
using labtest::labctl;

// The port the API server of this program listens on, in the lab's host namespace.
uint16_t apiPort = 0;

json::value parseJSON(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// ---- the lab and its modems --------------------------------------------------------------------

std::string gateway(int modem) { return "192.168." + std::to_string(10 + modem) + ".1"; }
std::string hostAddress(int modem) { return "192.168." + std::to_string(10 + modem) + ".100"; }
int32_t adapterID(int modem) { return static_cast<int32_t>(if_nametoindex(("usb" + std::to_string(modem)).c_str())); }

std::string publicAddress(int modem) {
  auto r = labctl("status");
  EXPECT_EQ(r.rc, 0);
  return text(parseJSON(r.out).at("modems").at(modem - 1).at("public_address"));
}

// The modem's public address once it differs from `old`; "" when it has not changed after 10 s.
std::string newPublicAddress(int modem, const std::string& old) {
  for (int i = 0; i < 50; ++i) {
    std::string now = publicAddress(modem);
    if (now != old) return now;
    std::this_thread::sleep_for(200ms);
  }
  return "";
}

// The simulator's control endpoint on the modem's web port.
json::object simState(int modem) {
  Connection c(gateway(modem), 80);
  c.send(request("GET", "/__sim/state"));
  Reply reply = c.read();
  EXPECT_EQ(reply.status, 200u);
  return parseJSON(reply.body).as_object();
}

void simConfig(int modem, const std::string& body) {
  Connection c(gateway(modem), 80);
  c.send(request("POST", "/__sim/config", "Content-Type: application/json\r\n", body));
  EXPECT_EQ(c.read().status, 200u) << body;
}

int64_t acceptedResets(int modem) { return simState(modem).at("acceptedResets").to_number<int64_t>(); }

// ---- the API ------------------------------------------------------------------------------------

Reply api(const std::string& raw) { return roundTrip(apiPort, raw); }

Reply resetByJSON(int32_t deviceID) {
  return api(request("POST", "/api/v1/reset-device-ip", "Content-Type: application/json\r\n",
                     R"({"device_id":)" + std::to_string(deviceID) + "}"));
}

const std::string kSuccess = R"({"data":null,"success":true})" "\n";

std::string failure(const std::string& message) {
  return R"({"message":")" + message + R"(","success":false})" "\n";
}

// The log lines written while `action` runs, without their date and time.
template <class Action>
std::vector<std::string> logLinesOf(Action action) {
  ::testing::internal::CaptureStderr();
  action();
  std::string captured = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < captured.size();) {
    size_t end = captured.find('\n', pos);
    std::string line = captured.substr(pos, end - pos);
    pos = end == std::string::npos ? captured.size() : end + 1;
    if (line.size() > 20 && line[4] == '/') lines.push_back(line.substr(20));
  }
  return lines;
}

size_t countStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

std::string proxyLocalIP(int32_t deviceID, int32_t index) {
  return proxy::Manager().GetProxyInstance(deviceID, index).LocalIP.String();
}

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab().failure.empty()) FAIL() << lab().failure;
    if (!lab().unavailable.empty()) GTEST_SKIP() << lab().unavailable;
  }
  void TearDown() override {
    for (auto [deviceID, index] : added_) proxy::Manager().unsetProxyInstance(deviceID, index);
  }

  // A registry entry as the reconciliation pass would record it (the port itself is not opened).
  void addProxy(int32_t deviceID, int32_t index, uint32_t port, const std::string& localIP, const std::string& name,
                bool running) {
    proxy::instance entry;
    entry.LocalIP = Address::parse(localIP);
    entry.Port = port;
    entry.DeviceName = name;
    entry.DeviceID = deviceID;
    entry.IsRunning = running;
    proxy::Manager().setProxyInstance(deviceID, index, entry);
    added_.emplace_back(deviceID, index);
  }

 private:
  std::vector<std::pair<int32_t, int32_t>> added_;
};

// ---- listings -----------------------------------------------------------------------------------

TEST_F(Lab, DeviceListingNamesEveryModemWithItsDriverAndAddresses) {
  auto entry = [](int modem, const std::string& name, bool driver) {
    return R"({"id":)" + std::to_string(adapterID(modem)) + R"(,"name":")" + name + R"(","has_driver":)" +
           (driver ? "true" : "false") + R"(,"ip_addresses":[{"local":")" + hostAddress(modem) +
           R"(","public":")" + publicAddress(modem) + R"("}]})";
  };
  // By name, descending: the adapter without a driver keeps its plain name.
  const std::string want = R"({"data":[)" + entry(3, "usb3", false) + "," + entry(2, "usb2/Olax U80_V1.0", true) + "," +
                           entry(1, "usb1/E3372h-320 LTE", true) + R"(],"success":true})" "\n";
  Reply r = api(request("GET", "/api/v1/list-devices"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, want);
}

TEST_F(Lab, DeviceListingLeavesOutAddressesWithoutInternetAndNamesSilentModemsBySlash) {
  ASSERT_EQ(labctl("wan 3 down").rc, 0);
  // An address outside the modem's network: answers to it never find their way back.
  ASSERT_EQ(std::system("ip addr add 10.200.0.1/24 dev usb1"), 0);
  ASSERT_EQ(api(request("GET", "/api/v1/list-devices")).status, 200u);  // the drivers are known from here on
  simConfig(1, R"({"fail":{"info":"error-root"}})");
  Reply r;
  auto lines = logLinesOf([&] { r = api(request("GET", "/api/v1/list-devices")); });
  json::array data = parseJSON(r.body).at("data").as_array();
  ASSERT_EQ(data.size(), 2u) << "modem 3 is offline: " << r.body;
  EXPECT_EQ(text(data[0].at("name")), "usb2/Olax U80_V1.0");
  EXPECT_EQ(text(data[1].at("name")), "usb1/");
  EXPECT_TRUE(data[1].at("has_driver").as_bool());
  EXPECT_EQ(json::serialize(data[1].at("ip_addresses")),
            R"([{"local":")" + hostAddress(1) + R"(","public":")" + publicAddress(1) + R"("}])");
  EXPECT_EQ(countStartingWith(lines, "Get device name error "), 1u);
}

TEST_F(Lab, ProxyListingNamesTheModemBehindEachPortInPortOrder) {
  // The enumeration behind the device listing records the gateway of every local address.
  ASSERT_EQ(api(request("GET", "/api/v1/list-devices")).status, 200u);
  addProxy(adapterID(1), 0, 10002, hostAddress(1), "usb1", true);
  addProxy(adapterID(3), 0, 10003, hostAddress(3), "usb3", false);
  addProxy(adapterID(2), 0, 10001, hostAddress(2), "usb2", true);
  addProxy(42, 0, 10004, "10.99.0.1", "gone", true);
  auto entry = [](uint32_t port, const std::string& name, int32_t id, bool reset, bool running) {
    return R"({"port":)" + std::to_string(port) + R"(,"device_name":")" + name + R"(","device_id":)" +
           std::to_string(id) + R"(,"is_support_reset_ip":)" + (reset ? "true" : "false") + R"(,"is_running":)" +
           (running ? "true" : "false") + "}";
  };
  const std::string want = R"({"data":[)" + entry(10001, "usb2/Olax U80_V1.0", adapterID(2), true, true) + "," +
                           entry(10002, "usb1/E3372h-320 LTE", adapterID(1), true, true) + "," +
                           entry(10003, "usb3", adapterID(3), false, false) + "," + entry(10004, "gone", 42, false, true) +
                           R"(],"success":true})" "\n";
  EXPECT_EQ(api(request("GET", "/api/v1/proxy-server")).body, want);
}

// ---- single resets ------------------------------------------------------------------------------

TEST_F(Lab, ResetsByJSONFormAndProxyPortGiveTheModemANewPublicAddress) {
  addProxy(adapterID(1), 0, 10001, hostAddress(1), "usb1", true);
  const struct {
    const char* name;
    int modem;
    std::string request;
  } cases[] = {
      {"JSON", 1, request("POST", "/api/v1/reset-device-ip", "Content-Type: application/json\r\n",
                          R"({"device_id":)" + std::to_string(adapterID(1)) + "}")},
      {"form", 2, request("POST", "/api/v1/reset-device-ip", "Content-Type: application/x-www-form-urlencoded\r\n",
                          "device_id=" + std::to_string(adapterID(2)))},
      {"proxy port", 1, request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=10001")},
  };
  for (const auto& c : cases) {
    const std::string before = publicAddress(c.modem);
    const int64_t resets = acceptedResets(c.modem);
    Reply r = api(c.request);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.body, kSuccess) << c.name;
    EXPECT_EQ(acceptedResets(c.modem), resets + 1) << c.name;
    EXPECT_NE(newPublicAddress(c.modem, before), "") << c.name << ": the public address stayed " << before;
  }
  EXPECT_EQ(acceptedResets(2), 1) << "modem 2 was reset once, by the form";
}

TEST_F(Lab, ResetBringsTheRunningPortsOfEveryAdapterUpToDate) {
  // Local addresses recorded before the adapters got their present ones.
  addProxy(adapterID(1), 0, 10001, "192.168.11.250", "usb1", true);
  addProxy(adapterID(2), 0, 10002, "192.168.12.250", "usb2", true);
  addProxy(adapterID(3), 0, 10003, "192.168.13.250", "usb3", false);
  EXPECT_EQ(resetByJSON(adapterID(1)).body, kSuccess);
  EXPECT_EQ(proxyLocalIP(adapterID(1), 0), hostAddress(1));
  EXPECT_EQ(proxyLocalIP(adapterID(2), 0), hostAddress(2)) << "another adapter's running port";
  EXPECT_EQ(proxyLocalIP(adapterID(3), 0), "192.168.13.250") << "a port that is not running is left alone";
}

TEST_F(Lab, ResetTargetsThatCannotBeResetAnswerWhy) {
  addProxy(adapterID(1), 0, 10001, "192.168.11.250", "usb1", true);
  Reply unknown = resetByJSON(adapterID(3) + 100);
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, failure("invalid network device"));

  Reply noDriver = resetByJSON(adapterID(3));
  EXPECT_EQ(noDriver.status, 500u);
  EXPECT_EQ(noDriver.body, failure("not found driver"));

  ASSERT_EQ(api(request("GET", "/api/v1/list-devices")).status, 200u);  // detect modem 1 while it answers
  simConfig(1, R"({"fail":{"mode-set":"error-root"}})");
  Reply failed;
  auto lines = logLinesOf([&] { failed = resetByJSON(adapterID(1)); });
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, failure("huawei lte driver error"));
  EXPECT_EQ(countStartingWith(lines, "Reset device ip error huawei lte driver error"), 1u);
  EXPECT_EQ(proxyLocalIP(adapterID(1), 0), "192.168.11.250") << "a failed reset leaves the registry alone";
}

TEST_F(Lab, AResetInProgressDoesNotHoldUpOtherRequests) {
  addProxy(adapterID(2), 0, 10001, hostAddress(2), "usb2", true);
  // The OLAX driver waits for the modem to report its connection, which now takes 4 seconds.
  simConfig(2, R"({"reconnectDelay":4})");
  Connection reset("127.0.0.1", apiPort);
  reset.send(request("POST", "/api/v1/reset-device-ip", "Content-Type: application/json\r\n",
                     R"({"device_id":)" + std::to_string(adapterID(2)) + "}"));
  for (int i = 0; i < 100 && simState(2).at("pppStatus").as_string() != "ppp_connecting"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(simState(2).at("pppStatus").as_string(), "ppp_connecting") << "the reset never reached the modem";
  EXPECT_EQ(api(request("GET", "/api/v1/proxy-server")).status, 200u);
  EXPECT_EQ(api(request("GET", "/api/v1/list-devices")).status, 200u);
  EXPECT_FALSE(reset.answerArrived()) << "the reset answered before the modem was back";
  Reply r = reset.read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kSuccess);
}

// ---- reset of all -------------------------------------------------------------------------------

TEST_F(Lab, ResetOfAllAnswersSuccessAndLogsEachFailedModemOnce) {
  ASSERT_EQ(api(request("GET", "/api/v1/list-devices")).status, 200u);  // detect both while they answer
  simConfig(1, R"({"fail":{"mode-set":"error-root"}})");
  simConfig(2, R"({"fail":{"login":"refuse"}})");
  Reply r;
  auto lines = logLinesOf([&] { r = api(request("POST", "/api/v1/reset-all-ip")); });
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_EQ(countStartingWith(lines, "Reset device ip for device usb1 error huawei lte driver error"), 1u);
  EXPECT_EQ(countStartingWith(lines, "Reset device ip for device usb2 error olax driver error"), 1u);
  EXPECT_EQ(countStartingWith(lines, "Reset device ip for device"), 2u) << "usb3 has no driver: nothing to log";
}

TEST_F(Lab, ResetOfAllRefreshesOnlyThePortsOfModemsItReset) {
  ASSERT_EQ(api(request("GET", "/api/v1/list-devices")).status, 200u);
  addProxy(adapterID(1), 0, 10001, "192.168.11.250", "usb1", true);
  addProxy(adapterID(2), 0, 10002, "192.168.12.250", "usb2", true);
  simConfig(2, R"({"fail":{"login":"refuse"}})");
  const std::string before = publicAddress(1);
  EXPECT_EQ(api(request("POST", "/api/v1/reset-all-ip")).body, kSuccess);
  EXPECT_NE(newPublicAddress(1, before), "");
  EXPECT_EQ(proxyLocalIP(adapterID(1), 0), hostAddress(1));
  EXPECT_EQ(proxyLocalIP(adapterID(2), 0), "192.168.12.250") << "modem 2's reset failed";
}

// ---- the program around the tests ---------------------------------------------------------------

// A simulator on the modem's gateway, port 80, that moves the modem to a new public address once a
// reset has taken effect.
bool spawnSimulator(int modem, const std::string& model) {
  const std::string root = KORVANE_SOURCE_DIR;
  const std::string m = std::to_string(modem);
  return labctl("spawn m" + m + " modem" + m + " -- python3 " + root + "/lab/modem_sim.py --model " + model +
                " --listen " + gateway(modem) + ":80 --reconnect-delay 0 --on-reset '" + root +
                "/lab/labctl --prefix " + lab().prefix + " rotate " + m + "'")
             .rc == 0;
}

// Whether the simulator answers its control endpoint within 10 s.
bool simulatorReady(int modem) {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(gateway(modem)), 80}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int runTests() {
  auto& L = lab();
  const auto& services = L.status.at("services").as_object();
  setenv("SSL_CERT_FILE", L.status.at("ca_cert").as_string().c_str(), 1);
  setenv("KORVANE_PUBLIC_IP_ECHO_URL", services.at("echo_url").as_string().c_str(), 1);
  setenv("KORVANE_FALLBACK_DNS", services.at("fallback_dns").as_string().c_str(), 1);

  auto work = asio::make_work_guard(ioContext());
  std::thread loop([] { ioContext().run(); });
  if (L.failure.empty()) {
    auto acceptor = listenAPI(ioContext().get_executor(), 0);
    if (!acceptor) L.failure = "cannot listen: " + acceptor.error().text();
    if (acceptor) {
      apiPort = acceptor->local_endpoint().port();
      auto handler = newAPIHandler(*FileTree(embeddedPageFiles()).Sub("dist"));
      asio::co_spawn(ioContext(), serveAPI(std::move(*acceptor), handler), [](std::exception_ptr, Error) {});
    }
    for (int modem : {1, 2}) {
      if (!simulatorReady(modem)) L.failure = "the simulator of modem " + std::to_string(modem) + " did not start";
    }
  }
  int result = RUN_ALL_TESTS();
  work.reset();
  ioContext().stop();
  loop.join();
  return result;
}

void spawnSimulators() {
  if (!spawnSimulator(1, "e3372") || !spawnSimulator(2, "olax")) lab().failure = "cannot start the modem simulators";
}

}  // namespace
}  // namespace korvane::api::test

int main(int argc, char** argv) {
  using namespace korvane::api::test;
  return korvane::labtest::runInLab(argc, argv,
                                    {.letter = 'a', .modems = 3, .prepare = spawnSimulators, .runTests = runTests});
}
