#include "core/deadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WaitResult = std::optional<std::tuple<boost::system::error_code>>;

// A timer's wait stands for the operation: it ends by itself after `takes`, or with operation_aborted
// when it is cancelled.
awaitable<WaitResult> waitWithin(Clock::duration takes, Clock::duration limit) {
  Timer op(co_await asio::this_coro::executor, takes);
  co_return co_await operationWithin(limit, [&](auto token) { return op.async_wait(token); });
}

template <class T>
T runOnStrand(awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

TEST(OperationWithin, GivesTheOperationsResultOrNothingWhenTheLimitCameFirst) {
  struct Case {
    std::string name;
    Clock::duration takes, limit;
    bool finished;
  };
  const Case cases[] = {
      {"the operation ends first", 10ms, 10s, true},
      {"the limit comes first and cancels the operation", 10s, 20ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    WaitResult r = runOnStrand(waitWithin(c.takes, c.limit));
    ASSERT_EQ(r.has_value(), c.finished);
    if (r) EXPECT_FALSE(std::get<0>(*r));
    // Neither is waited out: the loser of the two is cancelled, not left to run its course.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// A task racing against another (the dial of a forwarded request against the client going away) is
// cancelled when the other wins; the operation under its limit must end with it, not run to its limit.
TEST(OperationWithin, ACancelledCallerCancelsTheOperation) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  auto raced = runOnStrand([]() -> awaitable<std::variant<WaitResult, std::monostate>> {
    co_return co_await (waitWithin(10s, 10s) || sleepFor(20ms));
  }());
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_LT(Clock::now() - start, 5s);
}

// The limit's timer may fire just as the operation ends; whichever wins, the timer's late handler must
// not touch the finished call (the sanitizers see it if it does), and the result is one of the two.
TEST(OperationWithin, AnOperationEndingAsTheLimitFiresGivesOneOutcome) {
  for (int i = 0; i < 200; ++i) {
    WaitResult r = runOnStrand(waitWithin(1ms, 1ms));
    if (r) EXPECT_FALSE(std::get<0>(*r)) << "an operation that finished was not cancelled";
  }
}

}  // namespace
}  // namespace korvane
