#include "driver_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace korvane::testing {
namespace {

constexpr const char* kHuaweiProbe = "GET /api/device/basic_information";
constexpr const char* kOlaxCommand = "POST /goform/goform_set_cmd_process";
constexpr const char* kOlaxStatus = "GET /goform/goform_get_cmd_process";

using namespace std::chrono_literals;

class Detection : public DriverTest {};

// A listener on a loopback address of its own that records when each connection arrived and closes it
// at once: a gateway with something on port 80 that is no modem.
class ConnectionRecorder {
 public:
  explicit ConnectionRecorder(std::string host) : host_(std::move(host)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen on " << host_;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionRecorder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      close(conn);
    }
  }

  std::string host_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

// A modem whose web interface is not ready at the first look (every modem after a reboot of the farm PC)
// gets its driver at the first call once the retry is due; before that, calls answer from memory.
TEST_F(Detection, LateModemGetsItsDriverOnceTheRetryIsDue) {
  auto late = startModem("e3372", {"info=close", "login=close"});
  auto& detection = detectionFor(late->port(), 1500ms, 6000ms);
  EXPECT_EQ(errorText(pick(*late)), "not found drivers");
  const std::vector<std::string> firstProbe = {kHuaweiProbe, kOlaxCommand};
  ASSERT_EQ(late->lines(), firstProbe);
  const auto connections = late->state().at("connections").as_int64();

  late->configure(R"({"fail": null})");
  EXPECT_EQ(errorText(pick(*late)), "not found drivers");
  EXPECT_EQ(late->state().at("connections").as_int64(), connections) << "probed again before the retry was due";
  EXPECT_EQ(late->lines(), firstProbe);

  std::this_thread::sleep_for(1600ms);
  ::testing::internal::CaptureStderr();
  auto driver = runOnLoop(detection.PickDriver(adapterAt(late->host())));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(driver.ok()) << driver.error();
  EXPECT_EQ(linesFrom(*late, firstProbe.size()), std::vector<std::string>{kHuaweiProbe});
  EXPECT_NE(log.find("driver found for gateway " + late->host() + " after 1 probes that found none: E3372h-320 LTE\n"),
            std::string::npos)
      << log;
  // Found for good: later calls answer from memory.
  auto again = pick(*late);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), driver->get());
  EXPECT_EQ(late->lines().size(), firstProbe.size() + 1);
}

// However often callers ask, a gateway where no modem answers is probed no sooner than its retry
// delay after the probe before, the delay doubling up to its longest.
TEST_F(Detection, GatewayWithoutAModemIsProbedAtTheBackedOffRhythm) {
  ConnectionRecorder gateway(nextLoopbackHost());
  constexpr auto first = 400ms;
  constexpr auto longest = 1600ms;
  auto& detection = detectionFor(gateway.port(), first, longest);
  const auto end = std::chrono::steady_clock::now() + 6s;
  for (int i = 0; i < 600 && std::chrono::steady_clock::now() < end; ++i) {  // bounded: one call per 10 ms
    EXPECT_EQ(errorText(runOnLoop(detection.PickDriver(adapterAt(gateway.host())))), "not found drivers");
    std::this_thread::sleep_for(10ms);
  }
  // Each probe is a short burst of connections (the port check, then one per kind of driver), which a
  // loaded machine can spread out; the retry delay counts from the end of the burst.
  struct Probe {
    std::chrono::steady_clock::time_point first, last;
  };
  std::vector<Probe> probes;
  for (auto at : gateway.accepted()) {
    if (probes.empty() || at - probes.back().last >= first / 2) probes.push_back({at, at});
    probes.back().last = at;
  }
  ASSERT_GE(probes.size(), 4u) << "the gateway was not probed again";
  for (size_t i = 1; i < probes.size(); ++i) {
    const auto delay = drivers::retryDelay(static_cast<int>(i), first, longest);
    EXPECT_GE(probes[i].first - probes[i - 1].last, delay) << "probe " << i;
  }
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

    // Even once the modem behaves, the gateway stays flagged until its retry is due.
    sim->configure(R"({"fail": null, "hwVersion": "U80"})");
    EXPECT_EQ(errorText(pick(*sim)), "not found drivers");
    EXPECT_EQ(sim->lines(), c.lines);
  }
}

TEST_F(Detection, TwoCallersForOneGatewayShareOneProbeAndOneDriver) {
  auto sim = startModem("olax");
  auto& detection = detectionFor(sim->port());
  // Both start before either is done; the detection lock makes the second take the first's outcome.
  auto first = spawnOnLoop(detection.PickDriver(adapterAt(sim->host())));
  auto second = spawnOnLoop(detection.PickDriver(adapterAt(sim->host())));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  // One object, so one reset lock for every adapter behind this gateway.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(sim->lines(), (std::vector<std::string>{kHuaweiProbe, kOlaxCommand, kOlaxCommand, kOlaxStatus}));
}

// What binding to an interface does for adapters whose modems share a gateway address: a connection
// to that address reaches the modem on the adapter's own link. Here each "interface" leads to a
// simulated modem on a loopback address of its own; the shared gateway address is never dialled.
awaitable<Result<TcpSocket>> connectInstead(std::string host, uint16_t port) {
  TcpSocket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address(host), port));
  if (ec) co_return Error("connect " + host + ": " + ec.message());
  co_return std::move(socket);
}

TEST_F(Detection, AdaptersSharingAGatewayAddressEachGetTheDriverOfTheirOwnModem) {
  auto first = startModem("e3372");
  ModemSim second({.model = "e3372", .host = nextLoopbackHost(), .port = first->port(), .fail = {},
                   .reconnectDelay = 0.2, .onReset = {}});
  first->configure(R"({"deviceName": "stick-one"})");
  second.configure(R"({"deviceName": "stick-two"})");
  const std::map<std::string, const ModemSim*> linkOf = {{"usb1", first.get()}, {"usb2", &second}};
  std::vector<std::string> dialled;
  drivers::Detection detection(drivers::Detection::Options{
      .supportedDrivers = drivers::SupportedDrivers(),
      .webPort = first->port(),
      .dialFor = [&](const drivers::Adapter& adapter) -> http::DialFunc {
        dialled.push_back(adapter.Interface);
        const ModemSim* modem = linkOf.at(adapter.Interface);
        return [host = modem->host(), port = modem->port()](std::string, std::string) {
          return connectInstead(host, port);
        };
      },
  });
  const drivers::Adapter usb1{.ID = 5, .Interface = "usb1", .Gateway = "192.168.8.1"};
  const drivers::Adapter usb2{.ID = 6, .Interface = "usb2", .Gateway = "192.168.8.1"};

  auto one = runOnLoop(detection.PickDriver(usb1));
  auto two = runOnLoop(detection.PickDriver(usb2));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->get(), two->get()) << "one driver, so one reset lock, for two modems";
  auto nameOf = [](const std::shared_ptr<drivers::Driver>& driver) {
    auto name = runOnLoop(driver->GetDeviceName());
    return name.ok() ? *name : name.error().text();
  };
  EXPECT_EQ(nameOf(*one), "stick-one LTE");
  EXPECT_EQ(nameOf(*two), "stick-two LTE");
  // Known now: answered from memory, each adapter with its own driver.
  EXPECT_EQ(runOnLoop(detection.PickDriver(usb2))->get(), two->get());
  EXPECT_EQ(dialled, (std::vector<std::string>{"usb1", "usb2"}));

  // A reset asked of the second adapter reaches the second modem only.
  const size_t firstBefore = first->lines().size();
  const size_t secondBefore = second.lines().size();
  ASSERT_EQ(errorText(runOnLoop((*two)->ResetIP())), "");
  EXPECT_EQ(first->lines().size(), firstBefore);
  EXPECT_GT(second.lines().size(), secondBefore);
}

// A modem that accepts and never answers holds up only the callers for its own gateway; its probe ends
// at the request limit, and the log says so.
TEST_F(Detection, SilentModemHoldsUpOnlyItsOwnGateway) {
  auto silent = startModem("e3372", {"info=hang"});
  auto& detection = detectionFor(silent->port());
  ModemSim other({.model = "e3372", .host = nextLoopbackHost(), .port = silent->port(), .fail = {},
                  .reconnectDelay = 0.2, .onReset = {}});
  ::testing::internal::CaptureStderr();
  auto stuck = spawnOnLoop(detection.PickDriver(adapterAt(silent->host())));
  for (int i = 0; i < 100 && silent->lines().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(silent->lines(), std::vector<std::string>{kHuaweiProbe});

  auto found = runOnLoop(detection.PickDriver(adapterAt(other.host())));
  EXPECT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the silent modem answered after all";
  // A caller that will not wait gets its answer at once; the probe goes on.
  EXPECT_EQ(errorText(runOnLoop(detection.PickDriver(adapterAt(silent->host()), 50ms))), "not found drivers");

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
  auto outcome = std::async(std::launch::async, [&] { return runOnLoop(detection.PickDriver(adapterAt(host))); });
  // Far beyond the check's own limit, and far below the kernel's connect time-out.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(errorText(outcome.get()), "not found drivers");
  for (int fd : fillers) close(fd);
  close(listener);
}

}  // namespace
}  // namespace korvane::testing
