#include "driver_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace korvane::testing {
namespace {

constexpr const char* kHuaweiProbe = "GET /api/device/basic_information";
constexpr const char* kOlaxCommand = "POST /goform/goform_set_cmd_process";
constexpr const char* kOlaxStatus = "GET /goform/goform_get_cmd_process";

using namespace std::chrono_literals;

class Detection : public DriverTest {};

TEST_F(Detection, ClosedPortFlagsTheGatewayForGood) {
  const std::string host = nextLoopbackHost();
  const uint16_t port = closedPort(host);
  auto& detection = detectionFor(port);
  EXPECT_EQ(errorText(runOnLoop(detection.PickDriver(host))), "not found drivers");

  // A modem that comes up there afterwards is never looked at: not even a connection reaches it.
  ModemSim late({.model = "e3372", .host = host, .port = port, .fail = {}, .reconnectDelay = 0.2, .onReset = {}});
  EXPECT_EQ(errorText(runOnLoop(detection.PickDriver(host))), "not found drivers");
  EXPECT_EQ(late.state().at("connections").as_int64(), 0);
  EXPECT_TRUE(late.requests().empty());
}

TEST_F(Detection, HuaweiModemGetsOnlyTheHuaweiProbe) {
  for (const char* model : {"e3372", "e3276"}) {
    SCOPED_TRACE(model);
    auto sim = startModem(model);
    auto driver = detect(*sim);
    ASSERT_TRUE(driver);
    EXPECT_EQ(sim->lines(), std::vector<std::string>{kHuaweiProbe});

    // Later calls answer from memory.
    auto again = pick(*sim);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), driver.get());
    EXPECT_EQ(sim->lines().size(), 1u);
  }
}

TEST_F(Detection, OlaxModemIsFoundAfterTheHuaweiProbeFails) {
  auto sim = startModem("olax");
  ASSERT_TRUE(detect(*sim));
  // The Huawei probe first, then the OLAX probe: login, the connect that follows every login, status.
  EXPECT_EQ(sim->lines(), (std::vector<std::string>{kHuaweiProbe, kOlaxCommand, kOlaxCommand, kOlaxStatus}));
}

// Modems that answer neither probe: each probe runs once, in list order, and the gateway is flagged.
TEST_F(Detection, ModemAnsweringNeitherProbeIsTriedOnceInListOrder) {
  struct Case {
    const char* name;
    const char* model;
    std::vector<std::string> fail;
    const char* config;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"huawei error document", "e3372", {"info=error-root"}, "{}", {kHuaweiProbe, kOlaxCommand}},
      {"html instead of xml", "e3276", {"info=not-xml"}, "{}", {kHuaweiProbe, kOlaxCommand}},
      {"olax with empty hardware version", "olax", {}, R"({"hwVersion": ""})",
       {kHuaweiProbe, kOlaxCommand, kOlaxCommand, kOlaxStatus}},
      {"olax refusing the login", "olax", {"login=result-1"}, "{}", {kHuaweiProbe, kOlaxCommand}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = startModem(c.model, c.fail);
    sim->configure(c.config);
    EXPECT_EQ(errorText(pick(*sim)), "not found drivers");
    EXPECT_EQ(sim->lines(), c.lines);

    // Even once the modem behaves, the gateway stays flagged.
    sim->configure(R"({"fail": null, "hwVersion": "U80"})");
    EXPECT_EQ(errorText(pick(*sim)), "not found drivers");
    EXPECT_EQ(sim->lines(), c.lines);
  }
}

TEST_F(Detection, TwoCallersForOneGatewayShareOneProbeAndOneDriver) {
  auto sim = startModem("olax");
  auto& detection = detectionFor(sim->port());
  // Both start before either is done; the detection lock makes the second take the first's outcome.
  auto first = spawnOnLoop(detection.PickDriver(sim->host()));
  auto second = spawnOnLoop(detection.PickDriver(sim->host()));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  // One object, so one reset lock for every adapter behind this gateway.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(sim->lines(), (std::vector<std::string>{kHuaweiProbe, kOlaxCommand, kOlaxCommand, kOlaxStatus}));
}

// A modem that accepts and never answers holds up only the callers for its own gateway; its probe ends
// at the request limit, and the log says so.
TEST_F(Detection, SilentModemHoldsUpOnlyItsOwnGateway) {
  auto silent = startModem("e3372", {"info=hang"});
  auto& detection = detectionFor(silent->port());
  ModemSim other({.model = "e3372", .host = nextLoopbackHost(), .port = silent->port(), .fail = {},
                  .reconnectDelay = 0.2, .onReset = {}});
  ::testing::internal::CaptureStderr();
  auto stuck = spawnOnLoop(detection.PickDriver(silent->host()));
  for (int i = 0; i < 100 && silent->lines().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(silent->lines(), std::vector<std::string>{kHuaweiProbe});

  auto found = runOnLoop(detection.PickDriver(other.host()));
  EXPECT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the silent modem answered after all";
  // A caller that will not wait gets its answer at once; the probe goes on.
  EXPECT_EQ(errorText(runOnLoop(detection.PickDriver(silent->host(), 50ms))), "not found drivers");

  EXPECT_EQ(errorText(stuck.get()), "not found drivers");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("modem probe of gateway " + silent->host() + " error huawei lte driver error: Get \"" +
                     silent->endpoint() + "/api/device/basic_information\": context deadline exceeded"),
            std::string::npos)
      << log;
  // One probe for both callers of the silent gateway: the Huawei query, then the OLAX login it refuses.
  EXPECT_EQ(silent->lines(), (std::vector<std::string>{kHuaweiProbe, kOlaxCommand}));
}

// A gateway that takes connections but never completes them: the port check gives up on its own.
// Its listener has a full accept queue, so the kernel drops further connection attempts.
TEST_F(Detection, SilentGatewayIsGivenUpByThePortCheck) {
  const std::string host = nextLoopbackHost();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    pollfd p{fd, POLLOUT, 0};
    full = ::poll(&p, 1, 200) == 0;  // still connecting: the queue is full
  }
  if (!full) GTEST_SKIP() << "the kernel kept accepting connections into a full queue";

  auto& detection = detectionFor(ntohs(sa.sin_port));
  auto outcome = std::async(std::launch::async, [&] { return runOnLoop(detection.PickDriver(host)); });
  // Far beyond the check's own limit, and far below the kernel's connect time-out.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(errorText(outcome.get()), "not found drivers");
  for (int fd : fillers) close(fd);
  close(listener);
}

}  // namespace
}  // namespace korvane::testing
