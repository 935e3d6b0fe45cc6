#include "driver_test.hpp"

#include <thread>

namespace korvane::testing {
namespace {

// A modem acknowledges a reset before it has dropped its connection and dialled again; the online
// check is what tells that it is back.
class OnlineCheck : public DriverTest {};

// Asks until the modem says it is online, a bounded number of times.
bool becomesOnline(drivers::Driver& driver) {
  for (int i = 0; i < 100; ++i) {
    auto online = runOnLoop(driver.IsOnline());
    if (online.ok() && *online) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(OnlineCheck, HuaweiIsOfflineRightAfterItsResetAndBackOnceItRedialled) {
  for (const char* name : {"E3372h-320", "E3276"}) {
    SCOPED_TRACE(name);
    auto sim = startModem("e3372", {}, 1.0);
    sim->configure(std::string(R"({"deviceName": ")") + name + "\"}");
    auto driver = detect(*sim);
    ASSERT_TRUE(driver);
    auto before = runOnLoop(driver->IsOnline());
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_TRUE(*before);

    ASSERT_TRUE(runOnLoop(driver->ResetIP()).ok());
    auto after = runOnLoop(driver->IsOnline());
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_FALSE(*after);
    EXPECT_TRUE(becomesOnline(*driver));
    EXPECT_EQ(linesFrom(*sim, sim->lines().size() - 1), std::vector<std::string>{"GET /api/monitoring/status"});
  }
}

TEST_F(OnlineCheck, OlaxReadsItsConnectionStatus) {
  auto sim = startModem("olax", {}, 0.3);
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  auto online = runOnLoop(driver->IsOnline());
  ASSERT_TRUE(online.ok()) << online.error();
  EXPECT_TRUE(*online);
  EXPECT_EQ(linesFrom(*sim, sim->lines().size() - 1), std::vector<std::string>{"GET /goform/goform_get_cmd_process"});
  // The reset ends once the modem reports its connection; the check agrees.
  ASSERT_TRUE(runOnLoop(driver->ResetIP()).ok());
  EXPECT_TRUE(becomesOnline(*driver));
}

TEST_F(OnlineCheck, AModemThatCannotTellFailsTheCheck) {
  struct Case {
    const char* model;
    const char* fail;
    std::string error;
  };
  const Case cases[] = {
      {"e3372", "monitor=close", "huawei lte driver error"},
      {"e3372", "monitor=error-root", "root element is <error>, not <response>"},
      {"olax", "status=close", "olax driver error"},
      {"olax", "status=null", "olax driver error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    auto sim = startModem(c.model);
    auto driver = detect(*sim);
    ASSERT_TRUE(driver);
    sim->configure(failConfig(c.fail));
    EXPECT_EQ(errorText(runOnLoop(driver->IsOnline())), c.error);
  }
}

}  // namespace
}  // namespace korvane::testing
