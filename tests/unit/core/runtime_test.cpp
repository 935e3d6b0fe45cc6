#include "core/runtime.hpp"

#include "core/asio.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// An operation that throws from its intermediate handler, after a wait on `timer`, as Beast's parser does
// for a header field it cannot store: the exception leaves through io_context::run, not through the task.
template <class Token>
auto asyncThrowAfterWait(Timer& timer, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code)>(
      [&timer, waited = false](auto& self, boost::system::error_code = {}, ...) mutable {
        if (!waited) {
          waited = true;
          timer.async_wait(std::move(self));
          return;
        }
        throw std::length_error("field value too large");
      },
      token, timer);
}

struct Flag {
  std::atomic<bool>& set;
  ~Flag() { set = true; }
};

awaitable<void> connectionThatThrows(std::atomic<bool>& frameGone) {
  Flag gone{frameGone};
  Timer timer(co_await asio::this_coro::executor, 10ms);
  co_await asyncThrowAfterWait(timer, asio::use_awaitable);
  ADD_FAILURE() << "the operation was to throw";
}

TEST(RunEventLoop, AnExceptionFromAHandlerEndsOnlyTheTaskThatAwaitedIt) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<bool> frameGone{false};
  asio::co_spawn(io, connectionThatThrows(frameGone), asio::detached);

  testing::internal::CaptureStderr();
  std::thread loop([&] { runEventLoop(io); });
  for (int i = 0; i < 500 && !frameGone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(frameGone) << "the task's frame was kept";

  // The loop still serves other tasks.
  std::promise<void> ran;
  asio::post(io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  work.reset();
  io.stop();
  loop.join();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" event loop error field value too large\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvane
