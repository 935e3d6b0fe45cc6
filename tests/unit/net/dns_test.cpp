// The stub resolver against a DNS server on loopback: what a lookup returns, and how each way a lookup can
// end (an answer, a refusal, a server that never answers, a truncated answer, a caller that gives up)
// leaves nothing open behind it. lookupHost needs no privileged port: its server address carries the port.

#include "net/dns.hpp"

#include "support/io_thread.hpp"
#include "support/tiny_dns.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
using loopback::TinyDns;

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

class LookupHost : public ::testing::Test {
 protected:
  static std::string serverOf(const TinyDns& dns) { return "127.0.0.1:" + std::to_string(dns.port()); }

  // The lookup's sockets are closed once it has ended, within a moment: the channel goes with the last
  // wait it had pending. Fewer than before is no leak: the count can catch another thread's short-lived
  // descriptor.
  void expectNoSocketLeft(size_t before) {
    for (int i = 0; i < 100 && openDescriptors() > before; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_LE(openDescriptors(), before) << "a resolver socket stayed open";
  }

  loopback::IoThread loop;
  // The event loop opens its own descriptors (its reactor) with its first socket: here, before counting.
  udp::socket first{loop.context()};
};

TEST_F(LookupHost, ReturnsEveryAnswerAndClosesItsSockets) {
  TinyDns dns("127.0.0.1", 0, {{"both.test", {{"127.0.0.1", "127.0.0.9"}, {"::1"}}}});
  ASSERT_EQ(dns.bindError(), "");
  const size_t before = openDescriptors();
  auto answers = loop.run(lookupHost(serverOf(dns), "Both.Test"));
  ASSERT_TRUE(answers.ok()) << answers.error();
  std::vector<std::string> got = *answers;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1", "127.0.0.9", "::1"}));
  expectNoSocketLeft(before);
}

// Lookups to one server share a channel, and still each one asks the server: nothing is answered from an
// earlier lookup, and the channel's sockets close whenever no lookup is left.
TEST_F(LookupHost, EveryLookupAsksTheServerAgain) {
  TinyDns dns("127.0.0.1", 0, {{"again.test", {{"127.0.0.1"}, {}}}});
  ASSERT_EQ(dns.bindError(), "");
  const size_t before = openDescriptors();
  constexpr int kLookups = 3;
  for (int i = 0; i < kLookups; ++i) {
    auto answers = loop.run(lookupHost(serverOf(dns), "again.test"));
    ASSERT_TRUE(answers.ok()) << answers.error();
    EXPECT_EQ(*answers, std::vector<std::string>{"127.0.0.1"});
    expectNoSocketLeft(before);
  }
  auto questions = dns.questions();
  EXPECT_EQ(std::count(questions.begin(), questions.end(), "again.test A"), kLookups);
}

TEST_F(LookupHost, FailuresSayWhatTheServerSaid) {
  TinyDns dns("127.0.0.1", 0, {{"empty.test", {}}});
  ASSERT_EQ(dns.bindError(), "");
  const struct {
    const char* name;
    const char* cause;
  } cases[] = {
      {"unknown.test", "no such host"},  // NXDOMAIN
      {"empty.test", "no such host"},    // a name without addresses
  };
  for (const auto& c : cases) {
    auto answers = loop.run(lookupHost(serverOf(dns), c.name));
    ASSERT_FALSE(answers.ok()) << c.name;
    EXPECT_EQ(answers.error().text(), "lookup " + std::string(c.name) + " on " + serverOf(dns) + ": " + c.cause);
  }
}

TEST_F(LookupHost, AServerThatIsNotThereRefuses) {
  uint16_t port;
  {
    asio::io_context io;
    udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = s.local_endpoint().port();
  }
  const std::string server = "127.0.0.1:" + std::to_string(port);
  const size_t before = openDescriptors();
  auto answers = loop.run(lookupHost(server, "a.test"));
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.error().text(), "lookup a.test on " + server + ": connection refused");
  expectNoSocketLeft(before);
}

// Two tries of two and four seconds: a lookup never hangs on a server that takes questions and never
// answers.
TEST_F(LookupHost, AServerThatNeverAnswersIsGivenUpAfterItsRetries) {
  TinyDns silent("127.0.0.1", 0, {}, TinyDns::Mode::Silent);
  ASSERT_EQ(silent.bindError(), "");
  const size_t before = openDescriptors();
  const auto start = std::chrono::steady_clock::now();
  auto answers = loop.run(lookupHost(serverOf(silent), "slow.test"), 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.error().text(), "lookup slow.test on " + serverOf(silent) + ": i/o timeout");
  auto questions = silent.questions();
  EXPECT_EQ(std::count(questions.begin(), questions.end(), "slow.test A"), 2) << "each question is asked twice";
  EXPECT_GE(took, 2s);
  expectNoSocketLeft(before);
}

// An answer too large for a datagram comes truncated; the question is asked again over TCP and the whole
// answer counts.
TEST_F(LookupHost, ATruncatedAnswerIsAskedAgainOverTCP) {
  TinyDns dns("127.0.0.1", 0, {{"big.test", {{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {}}}},
              TinyDns::Mode::TruncateOverUdp);
  ASSERT_EQ(dns.bindError(), "");
  auto answers = loop.run(lookupHost(serverOf(dns), "big.test"));
  ASSERT_TRUE(answers.ok()) << answers.error();
  std::vector<std::string> got = *answers;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  auto questions = dns.questions();
  EXPECT_NE(std::find(questions.begin(), questions.end(), "big.test A"), questions.end());
  EXPECT_NE(std::find(questions.begin(), questions.end(), "big.test A tcp"), questions.end());
}

// A caller that gives up (a proxy client that went away, a probe's time-out) ends the lookup at once
// instead of leaving it to run into the resolver's own time-outs, and its sockets close with it.
TEST_F(LookupHost, EndsWhenCancelledAndClosesItsSockets) {
  TinyDns silent("127.0.0.1", 0, {}, TinyDns::Mode::Silent);
  ASSERT_EQ(silent.bindError(), "");
  const std::string server = serverOf(silent);
  const size_t before = openDescriptors();
  asio::cancellation_signal cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && silent.questions().empty(); ++i) std::this_thread::sleep_for(10ms);
    asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<std::vector<std::string>>> answers;
  asio::co_spawn(
      loop.executor(), [&]() -> awaitable<void> { answers.emplace(co_await lookupHost(server, "slow.test")); },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future))
      .get();
  canceller.join();
  ASSERT_FALSE(silent.questions().empty()) << "the question never reached the server";
  ASSERT_FALSE(answers->ok());
  EXPECT_EQ(answers->error().text(), "lookup slow.test on " + server + ": operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the lookup waited for its own time-out";
  expectNoSocketLeft(before);
}

// Lookups that run at the same time do not wait for each other, even when one of them hangs.
TEST_F(LookupHost, ALookupThatHangsHoldsUpNoOther) {
  TinyDns silent("127.0.0.1", 0, {}, TinyDns::Mode::Silent);
  TinyDns dns("127.0.0.1", 0, {{"fast.test", {{"127.0.0.1"}, {}}}});
  ASSERT_EQ(silent.bindError(), "");
  ASSERT_EQ(dns.bindError(), "");
  std::optional<Result<std::vector<std::string>>> hung;
  auto hanging = asio::co_spawn(
      loop.executor(), [&]() -> awaitable<void> { hung.emplace(co_await lookupHost(serverOf(silent), "slow.test")); },
      asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  auto answers = loop.run(lookupHost(serverOf(dns), "fast.test"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(answers.ok()) << answers.error();
  EXPECT_EQ(*answers, std::vector<std::string>{"127.0.0.1"});
  hanging.get();
  EXPECT_FALSE(hung->ok());
}

}  // namespace
}  // namespace korvane::net
