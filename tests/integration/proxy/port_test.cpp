// The proxy port itself: sorting connections by their first bytes, opening and registering the port.

#include "fixtures.hpp"
#include "proxy/manager.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace korvane::proxytest {
namespace {

using namespace std::string_literals;
using proxy::Manager;

struct Sorted {
  std::string name;
  std::string bytes;
  bool closeSendingSide;
  // What comes back before the port closes the connection ("" for nothing at all).
  std::string answerPrefix;
  // The log line the port writes, "" for none.
  std::string logged;
};

// Every case ends with the port closing the connection, so the log lines of its decision are written by then.
TEST(Demultiplexer, ClosesWhatIsNeitherHTTPNorSOCKS5AndLogsShortReads) {
  Port port = openPort("127.0.0.2");
  const Sorted cases[] = {
      {"SOCKS4", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, false, "", ""},
      {"TLS sent straight to the port", "\x16\x03\x01\x02\x00\x01"s, false, "", ""},
      {"a silent client, after the 1 s deadline", "", false, "", "Error peeking into conn error i/o timeout"},
      {"two bytes, then the end", "GE", true, "", "Error peeking into conn error"},
      {"three bytes across a blank go to the HTTP side", "T C / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    auto client = BlockingTcp::connect(port.endpoint());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send(c.bytes));
    if (c.closeSendingSide) client.shutdownSend();
    auto answer = client.readToEnd();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << "the port kept the connection open";
    EXPECT_TRUE(answer->starts_with(c.answerPrefix)) << *answer;
    if (c.answerPrefix.empty()) EXPECT_EQ(*answer, "");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST(Demultiplexer, BytesReadWhileSortingReachTheChosenSide) {
  Port port = openPort("127.0.0.2");
  Origin origin;
  // One write holds the whole request: everything the sorting read took must be replayed to the server.
  auto client = BlockingTcp::connect(port.endpoint());
  ASSERT_TRUE(client.send("GET " + origin.url("/peer") + " HTTP/1.1\r\nHost: " + origin.endpoint().String() +
                          "\r\nConnection: close\r\n\r\n"));
  auto answer = client.readToEnd();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\n127.0.0.2")) << *answer;
}

TEST(StartHTTPProxyServer, RegistersTheRunningPort) {
  Port port = openPort("127.0.0.2");
  auto entry = Manager().GetProxyInstance(port.deviceID, port.localIpIndex);
  EXPECT_TRUE(entry.IsRunning);
  EXPECT_EQ(entry.LocalIP.String(), "127.0.0.2");
  EXPECT_EQ(entry.DeviceName, "lo");
  EXPECT_EQ(entry.DeviceID, port.deviceID);
  EXPECT_EQ(entry.DeviceGateway.String(), "127.0.0.1");
  EXPECT_TRUE(entry.CloseFunc);
  // Address::parse gives the 16-byte IPv4-mapped form: still a port from the IPv4 range.
  EXPECT_GE(entry.Port, 10001u);
  EXPECT_LE(entry.Port, 19999u);

  // A second call for the same key opens nothing.
  Manager().StartHTTPProxyServer(port.localIpIndex, port.deviceID, Address::parse("127.0.0.3"), {}, "other");
  EXPECT_EQ(Manager().GetProxyInstance(port.deviceID, port.localIpIndex).Port, entry.Port);
}

TEST(StartHTTPProxyServer, APortInUseIsSkippedWithItsLogLine) {
  // The number the registry hands out next is held by another listener (this one, or whoever had it).
  uint32_t taken = Manager().getPort(false) + 1;
  loopback::BlockingListener squatter("0.0.0.0", static_cast<uint16_t>(taken));
  const int32_t deviceID = 9001;
  testing::internal::CaptureStderr();
  Manager().StartHTTPProxyServer(0, deviceID, Address::parse("127.0.0.2"), {}, "lo");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot open port  " + std::to_string(taken) + " "), std::string::npos) << log;
  EXPECT_FALSE(Manager().GetProxyInstance(deviceID, 0).IsRunning);

  // The next attempt, as the next reconciliation pass makes it, takes a later number.
  for (int attempt = 0; attempt < 50 && !Manager().GetProxyInstance(deviceID, 0).IsRunning; ++attempt)
    Manager().StartHTTPProxyServer(0, deviceID, Address::parse("127.0.0.2"), {}, "lo");
  auto entry = Manager().GetProxyInstance(deviceID, 0);
  ASSERT_TRUE(entry.IsRunning);
  EXPECT_GT(entry.Port, taken);
}

TEST(StartHTTPProxyServer, AUsedUpRangeOpensNothingAndSaysSo) {
  auto registry = proxy::manager::New();
  while (registry->getPort(false) != 0) {
  }
  testing::internal::CaptureStderr();
  registry->StartHTTPProxyServer(0, 1, Address::parse("127.0.0.2"), {}, "lo");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(registry->GetProxyInstance(1, 0).IsRunning);
  EXPECT_NE(log.find("cannot open port for 127.0.0.2 error IPv4 port range used up"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// A number of the IPv4 range, counted down from its end, that no socket of the machine holds now.
uint32_t unusedNumber(uint32_t below) {
  for (uint32_t port = below - 1; port > 10001; --port) {
    if (loopback::BlockingListener("0.0.0.0", static_cast<uint16_t>(port)).valid()) return port;
  }
  ADD_FAILURE() << "no unused port";
  return 0;
}

TEST(StartHTTPProxyServer, KeptNumbersComeFromTheRecordsAndTheFixedPortsAndAreSaved) {
  testfiles::TempFolder folder;
  const std::string stateFile = folder.file("ports.json");
  const uint32_t recorded = unusedNumber(19999), fixed = unusedNumber(recorded);
  auto registry = proxy::manager::New();
  registry->keepPortNumbers(proxy::PortAssignments({{"kv-recorded", "02:00:00:00:00:01", 0, recorded}},
                                                   {{{"kv-fixed", ""}, {fixed}}}),
                            stateFile);
  registry->notePresentAdapters({{"kv-recorded", "02:00:00:00:00:01"}, {"kv-fixed", "02:00:00:00:00:02"}});
  registry->StartHTTPProxyServer(0, 1, Address::parse("127.0.0.2"), {}, "kv-recorded", "02:00:00:00:00:01");
  registry->StartHTTPProxyServer(0, 2, Address::parse("127.0.0.3"), {}, "kv-fixed", "02:00:00:00:00:02");
  EXPECT_EQ(registry->GetProxyInstance(1, 0).Port, recorded);
  EXPECT_EQ(registry->GetProxyInstance(2, 0).Port, fixed);
  EXPECT_TRUE(BlockingTcp::connect({"127.0.0.1", static_cast<uint16_t>(fixed)}).valid());

  // The fixed port's record is new, so the file is written, off the caller's thread.
  const std::vector<proxy::PortRecord> want = {{"kv-recorded", "02:00:00:00:00:01", 0, recorded},
                                               {"kv-fixed", "02:00:00:00:00:02", 0, fixed}};
  std::vector<proxy::PortRecord> saved;
  for (int i = 0; i < 200 && saved != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto decoded = proxy::decodePortState(folder.names().empty() ? "" : folder.read("ports.json"));
    if (decoded) saved = *decoded;
  }
  EXPECT_EQ(saved, want);
}

}  // namespace
}  // namespace korvane::proxytest
