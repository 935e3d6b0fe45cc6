#include "driver_test.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

class ResetLock : public DriverTest {};

TEST_F(ResetLock, WaitingWithoutAResetReturnsAtOnce) {
  for (const char* model : {"e3372", "olax"}) {
    SCOPED_TRACE(model);
    auto sim = startModem(model);
    auto driver = detect(*sim);
    ASSERT_TRUE(driver);
    // A loop of its own that only runs what is ready now: the wait must not need to suspend.
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, driver->WaitingForUpdate(), [&](std::exception_ptr) { done = true; });
    io.poll();
    EXPECT_TRUE(done);
  }
}

// All of this runs on the test program's single loop thread: while the reset runs, a waiter is
// suspended, the device name can still be read (it takes no lock), and other tasks keep running.
TEST_F(ResetLock, WaitingDuringAResetReturnsRightAfterItAndBlocksNoThread) {
  auto sim = startModem("olax", {}, 2.0);  // the modem takes a few polls to come back
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);

  std::atomic<bool> resetEnded{false};
  std::atomic<int> ticks{0};
  std::atomic<bool> stopTicking{false};
  struct Seen {
    bool resetEnded;
    int ticks;
  };

  // Named lambdas: each coroutine refers to its lambda, which must outlive it.
  auto tickerTask = [&]() -> awaitable<void> {
    while (!stopTicking) {
      co_await sleepFor(20ms);
      ++ticks;
    }
  };
  auto resetTask = [&]() -> awaitable<std::string> {
    auto status = co_await driver->ResetIP();
    resetEnded = true;
    co_return errorText(status);
  };
  auto waiterTask = [&]() -> awaitable<Seen> {
    co_await driver->WaitingForUpdate();
    co_return Seen{resetEnded, ticks};
  };
  auto nameTask = [&]() -> awaitable<Seen> {
    auto got = co_await driver->GetDeviceName();
    EXPECT_TRUE(got.ok());
    co_return Seen{resetEnded, ticks};
  };

  // Started in this order on the one loop thread: the reset takes the lock before the waiter asks.
  auto ticker = spawnOnLoop(tickerTask());
  auto reset = spawnOnLoop(resetTask());
  auto waiter = spawnOnLoop(waiterTask());
  auto name = spawnOnLoop(nameTask());

  const Seen nameSeen = name.get();
  EXPECT_FALSE(nameSeen.resetEnded);
  EXPECT_EQ(reset.get(), "");
  const Seen waiterSeen = waiter.get();
  EXPECT_TRUE(waiterSeen.resetEnded);
  // The ticker kept running on the same thread while the reset and the waiter were suspended.
  EXPECT_GT(waiterSeen.ticks, nameSeen.ticks);
  stopTicking = true;
  ticker.get();
}

}  // namespace
}  // namespace korvane::testing
