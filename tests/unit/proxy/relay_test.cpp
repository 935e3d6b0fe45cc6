#include "proxy/relay.hpp"

#include "proxy/relay_splice.hpp"

#include "support/blocking_socket.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace korvane::proxy {
namespace {

using loopback::BlockingListener;
using loopback::BlockingTcp;
using namespace std::chrono_literals;

awaitable<void> runRelay(TcpSocket client, TcpSocket upstream, std::string early,
                         std::chrono::milliseconds halfClosedIdle, metrics::PortCounters* counters,
                         std::promise<void>* done) {
  co_await relay(client, upstream, early, halfClosedIdle, *counters);
  done->set_value();
}

// client <-> [relay] <-> upstream on loopback; the relay runs on an io_context with two threads, as in the
// service, and the test plays both peers with blocking sockets.
class RelayTest : public ::testing::Test {
 protected:
  void start(std::string early = {}, std::chrono::milliseconds halfClosedIdle = 5min) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_ = BlockingTcp::connect({"127.0.0.1", acceptor.local_endpoint().port()});
    auto strand = asio::make_strand(io_);
    TcpSocket proxyClient(strand);
    acceptor.accept(proxyClient);

    BlockingListener origin;
    TcpSocket proxyUpstream(strand);
    proxyUpstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), origin.endpoint().port));
    upstream_ = origin.accept();
    ASSERT_TRUE(client_.valid() && upstream_.valid());

    asio::co_spawn(strand,
                   runRelay(std::move(proxyClient), std::move(proxyUpstream), std::move(early), halfClosedIdle,
                            &counters_, &done_),
                   asio::detached);
  }

  bool relayEnded(std::chrono::milliseconds within = 10s) {
    return ended_.wait_for(within) == std::future_status::ready;
  }

  void TearDown() override {
    client_.close();
    upstream_.close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 2; ++i) t.emplace_back([this] { io_.run(); });
    return t;
  }();
  BlockingTcp client_, upstream_;
  metrics::PortCounters counters_;
  std::promise<void> done_;
  std::shared_future<void> ended_ = done_.get_future().share();
};

// A side that has finished sending must still get everything the other side answers.
TEST_F(RelayTest, HalfCloseLetsTheOtherDirectionFinish) {
  start();
  ASSERT_TRUE(client_.send("request"));
  client_.shutdownSend();
  EXPECT_EQ(upstream_.readToEnd(), "request");
  ASSERT_TRUE(upstream_.send("answer after the client's end"));
  upstream_.shutdownSend();
  EXPECT_EQ(client_.readToEnd(), "answer after the client's end");
  EXPECT_TRUE(relayEnded());
}

TEST_F(RelayTest, HalfCloseFromTheUpstreamSide) {
  start();
  ASSERT_TRUE(upstream_.send("banner"));
  upstream_.shutdownSend();
  EXPECT_EQ(client_.readToEnd(), "banner");
  ASSERT_TRUE(client_.send("still talking"));
  client_.shutdownSend();
  EXPECT_EQ(upstream_.readToEnd(), "still talking");
  EXPECT_TRUE(relayEnded());
}

TEST_F(RelayTest, BytesTheClientSentEarlyGoFirst) {
  start("early-");
  ASSERT_TRUE(client_.send("late"));
  EXPECT_EQ(upstream_.readExactly(10), "early-late");
}

// What passes either way is counted as from the client or to it, the early bytes included.
TEST_F(RelayTest, BytesArePassedOnAndCountedByDirection) {
  start("early-");
  ASSERT_TRUE(client_.send("request"));
  client_.shutdownSend();
  EXPECT_EQ(upstream_.readToEnd(), "early-request");
  ASSERT_TRUE(upstream_.send("the answer"));
  upstream_.shutdownSend();
  EXPECT_EQ(client_.readToEnd(), "the answer");
  ASSERT_TRUE(relayEnded());
  EXPECT_EQ(counters_.bytesFromClients.load(), 13u);
  EXPECT_EQ(counters_.bytesToClients.load(), 10u);
}

TEST_F(RelayTest, AFailureOnOneSideClosesBoth) {
  // The reset may come before the relay reads; wine then reports an orderly end, which is half-closed.
  if (loopback::runningUnderWine()) GTEST_SKIP() << "wine reports an early reset as the end of the stream";
  start();
  upstream_.abort();
  EXPECT_TRUE(client_.readToEnd().has_value()) << "the client's connection stays open";
  EXPECT_TRUE(relayEnded());
}

// A destination that has closed while the client still sends: the writes toward it fail (a reset, then a
// broken pipe), which ends the relay and nothing else; the client's connection is closed with it.
TEST_F(RelayTest, WritingToADestinationThatIsGoneEndsOnlyTheRelay) {
  start();
  upstream_.close();
  for (int i = 0; i < 100 && !relayEnded(20ms); ++i) {
    if (!client_.send(std::string(1000, 'x'))) break;
  }
  EXPECT_TRUE(relayEnded());
  EXPECT_TRUE(client_.readToEnd().has_value()) << "the client's connection stays open";
}

TEST_F(RelayTest, LargeTransfersArriveIntactBothWays) {
  start();
  std::string payload(4 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  // The upstream echoes everything and ends when the client has ended.
  std::thread echo([this] {
    for (;;) {
      std::string got = upstream_.readExactly(100000, 10s);
      if (got.empty() || !upstream_.send(got)) break;
    }
    upstream_.shutdownSend();
  });
  std::thread writer([&] {
    client_.send(payload);
    client_.shutdownSend();
  });
  auto echoed = client_.readToEnd(30s);
  writer.join();
  echo.join();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->size(), payload.size());
  EXPECT_TRUE(*echoed == payload);
  EXPECT_TRUE(relayEnded());
}

// Idle directions wait without a buffer or pipe: one that never carried anything, and one whose last read
// filled its buffer exactly (after which the reactor assumes there may be more to read).
TEST_F(RelayTest, AnIdleTunnelHoldsNoBuffer) {
  start();
  ASSERT_TRUE(client_.send("ping"));
  EXPECT_EQ(upstream_.readExactly(4), "ping");
  std::string exact(RelayBuffer::kSize, 'x');
  ASSERT_TRUE(upstream_.send(exact));
  EXPECT_EQ(client_.readExactly(exact.size()).size(), exact.size());
  // The last write completes a moment after the peer has the bytes; then the buffer goes back.
  auto until = std::chrono::steady_clock::now() + 10s;
  auto held = [] { return RelayBuffer::leased() + relayPipesLeased(); };
  while (held() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(RelayBuffer::leased(), 0u);
  EXPECT_EQ(relayPipesLeased(), 0u);
}

// Buffers given back are kept for reuse on their thread up to a bound: the surplus of a burst is freed.
TEST(RelayBufferCache, KeepsABoundedNumberPerThread) {
  const size_t leasedBefore = RelayBuffer::leased();
  {
    std::vector<RelayBuffer> burst;
    for (int i = 0; i < 100; ++i) burst.push_back(RelayBuffer::take());
    EXPECT_EQ(RelayBuffer::leased(), leasedBefore + 100);
  }
  EXPECT_EQ(RelayBuffer::leased(), leasedBefore);
  const size_t cached = RelayBuffer::cachedOnThisThread();
  EXPECT_GT(cached, 0u);
  EXPECT_LT(cached, 100u);
  // Another thread starts with a cache of its own.
  size_t cachedThere = 1;
  std::thread([&] { cachedThere = RelayBuffer::cachedOnThisThread(); }).join();
  EXPECT_EQ(cachedThere, 0u);
}

// A thread's cached buffers are freed when the thread ends, as the service's threads end at shutdown and
// tests' relay threads end after every case; freeing them must leave the heap sound for the next thread.
TEST(RelayBufferCache, AThreadsBuffersAreFreedWhenItEnds) {
  const size_t cachedBefore = RelayBuffer::cached();
  for (int round = 0; round < 16; ++round) {
    size_t cachedThere = 0;
    std::thread([&] {
      std::vector<RelayBuffer> burst;
      for (int i = 0; i < 3; ++i) burst.push_back(RelayBuffer::take());
      burst.clear();
      cachedThere = RelayBuffer::cachedOnThisThread();
    }).join();
    ASSERT_EQ(cachedThere, 3u) << "round " << round;
    ASSERT_EQ(RelayBuffer::cached(), cachedBefore) << "round " << round;
  }
}

// A tunnel whose client has finished sending, behind which the destination then says nothing: closed once
// nothing has moved for the half-closed limit, not before.
TEST_F(RelayTest, AHalfClosedSilentTunnelEndsAfterItsLimit) {
  constexpr auto kLimit = 400ms;
  start({}, kLimit);
  ASSERT_TRUE(client_.send("last words"));
  auto halfClosed = std::chrono::steady_clock::now();
  client_.shutdownSend();
  EXPECT_EQ(upstream_.readToEnd(), "last words");
  EXPECT_FALSE(relayEnded(kLimit / 2)) << "closed before its limit";
  EXPECT_TRUE(relayEnded());
  EXPECT_GE(std::chrono::steady_clock::now() - halfClosed, kLimit);
  EXPECT_TRUE(client_.readToEnd().has_value()) << "the client's connection stays open";
}

// Traffic in either direction keeps a tunnel: an open one has no idle limit at all, and a half-closed one
// lives as long as the other direction moves.
TEST_F(RelayTest, ATunnelWithTrafficOrBothDirectionsOpenHasNoIdleLimit) {
  constexpr auto kLimit = 300ms;
  start({}, kLimit);
  std::this_thread::sleep_for(4 * kLimit);
  ASSERT_TRUE(client_.send("after a long silence"));
  EXPECT_EQ(upstream_.readExactly(20), "after a long silence");
  ASSERT_TRUE(upstream_.send("answer"));
  EXPECT_EQ(client_.readExactly(6), "answer");

  client_.shutdownSend();
  EXPECT_EQ(upstream_.readToEnd(), "");
  std::string sent;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(kLimit / 3);
    std::string piece = "piece " + std::to_string(i) + ";";
    ASSERT_TRUE(upstream_.send(piece));
    sent += piece;
  }
  EXPECT_EQ(client_.readExactly(sent.size()), sent);
  EXPECT_FALSE(relayEnded(0ms)) << "a half-closed tunnel with traffic was closed";
  upstream_.shutdownSend();
  EXPECT_EQ(client_.readToEnd(), "");
  EXPECT_TRUE(relayEnded());
}

}  // namespace
}  // namespace korvane::proxy
