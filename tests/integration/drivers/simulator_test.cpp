#include "driver_test.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace korvane::testing {
namespace {

// The lab hands a modem a new public address through the simulator's reset command. It must run once
// per reset that took effect, after the modem is back, and not for requests that reset nothing.
class SimulatedModem : public DriverTest {};

// Waits, a bounded number of times, until the simulator has finished `n` resets.
void waitForCompletedResets(const ModemSim& sim, int64_t n) {
  for (int i = 0; i < 100 && sim.state().at("completedResets").as_int64() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

size_t linesIn(const std::filesystem::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST_F(SimulatedModem, RunsItsResetCommandOnceTheModemIsBack) {
  for (const char* model : {"e3372", "e3276", "olax"}) {
    SCOPED_TRACE(model);
    const auto marker = std::filesystem::temp_directory_path() /
                        ("korvane-on-reset-" + std::to_string(getpid()) + "-" + model);
    std::filesystem::remove(marker);
    ModemSim sim({.model = model, .host = nextLoopbackHost(), .port = 0, .fail = {}, .reconnectDelay = 0.3,
                  .onReset = "sh -c 'echo reset >> " + marker.string() + "'"});
    sim.configure(boost::json::serialize(boost::json::object{{"username", GetSettings().olaxUsername},
                                                             {"password", GetSettings().olaxPassword}}));
    auto driver = detect(sim);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(runOnLoop(driver->GetDeviceName()).ok());
    ASSERT_TRUE(runOnLoop(driver->ResetIP()).ok());

    // The modem says it is back only once the command has run: the address is new by then.
    waitForCompletedResets(sim, 1);
    EXPECT_EQ(linesIn(marker), 1u);
    EXPECT_EQ(sim.state().at("completedResets").as_int64(), 1);
    std::filesystem::remove(marker);
  }
}

// Carriers often hand a redialling modem its old address back; the simulator can be told to do so for
// its first resets, or for all of them.
TEST_F(SimulatedModem, KeepsTheAddressForTheResetsItIsToldTo) {
  struct Case {
    const char* sameAddress;
    size_t newAddresses;  // of three resets
  };
  const Case cases[] = {{"0", 3}, {"1", 2}, {"2", 1}, {"\"always\"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sameAddress);
    const auto marker = std::filesystem::temp_directory_path() /
                        ("korvane-same-address-" + std::to_string(getpid()));
    std::filesystem::remove(marker);
    ModemSim sim({.model = "e3372", .host = nextLoopbackHost(), .port = 0, .fail = {}, .reconnectDelay = 0.1,
                  .onReset = "sh -c 'echo reset >> " + marker.string() + "'"});
    sim.configure(std::string(R"({"sameAddress": )") + c.sameAddress + "}");
    auto driver = detect(sim);
    ASSERT_TRUE(driver);
    for (int reset = 1; reset <= 3; ++reset) {
      ASSERT_TRUE(runOnLoop(driver->ResetIP()).ok());
      waitForCompletedResets(sim, reset);
    }
    EXPECT_EQ(linesIn(marker), c.newAddresses);
    std::filesystem::remove(marker);
  }
}

}  // namespace
}  // namespace korvane::testing
