// Modems that hang or flood, and name queries many callers ask for at once.
#include "driver_test.hpp"

#include <future>
#include <vector>

namespace korvane::testing {
namespace {

constexpr const char* kHuaweiProbe = "GET /api/device/basic_information";

class ModemLimits : public DriverTest {};

// A name query that runs into a limit fails with the driver's own error, its cause naming the limit.
TEST_F(ModemLimits, NameQueryEndsAtTheTimeOrSizeLimit) {
  struct Case {
    const char* model;
    const char* fail;
    const char* error;
    const char* cause;
  };
  const Case cases[] = {
      {"e3372", "info=hang", "huawei lte driver error", "context deadline exceeded"},
      {"e3372", "info=endless", "huawei lte driver error", "http: response body larger than 1048576 bytes"},
      {"olax", "status=endless", "olax driver error", "http: response body larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    auto sim = startModem(c.model);
    auto driver = detect(*sim);
    ASSERT_TRUE(driver);
    sim->configure(failConfig(c.fail));
    auto name = runOnLoop(driver->GetDeviceName());
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().text(), c.error);
    EXPECT_NE(name.error().cause().find(c.cause), std::string::npos) << name.error().cause();
    EXPECT_TRUE(drivers::hitLimit(name.error()));
  }
}

// A probe that meets an endless reply stops at the cap and moves on to the next kind of modem.
TEST_F(ModemLimits, EndlessReplyEndsTheProbeAtTheCap) {
  auto sim = startModem("e3372", {"info=endless"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(errorText(pick(*sim)), "not found drivers");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("modem probe of gateway " + sim->host() +
                     " error huawei lte driver error: http: response body larger than 1048576 bytes"),
            std::string::npos)
      << log;
  EXPECT_EQ(sim->lines(), (std::vector<std::string>{kHuaweiProbe, "POST /goform/goform_set_cmd_process"}));
}

// Callers that ask while a name query runs share its answer: the modem sees one request. Nothing is
// kept after it: the next caller asks the modem again.
TEST_F(ModemLimits, ConcurrentNameQueriesShareOneRequest) {
  auto sim = startModem("e3372");
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  sim->configure(failConfig("info=slow"));
  const size_t before = sim->lines().size();

  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 50; ++i) callers.push_back(spawnOnLoop(driver->GetDeviceName()));
  for (auto& caller : callers) {
    auto name = caller.get();
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(*name, "E3372h-320 LTE");
  }
  EXPECT_EQ(linesFrom(*sim, before), std::vector<std::string>{kHuaweiProbe});

  auto next = runOnLoop(driver->GetDeviceName());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(linesFrom(*sim, before), (std::vector<std::string>{kHuaweiProbe, kHuaweiProbe}));
}

}  // namespace
}  // namespace korvane::testing
