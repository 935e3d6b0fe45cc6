#include "proxy/listener.hpp"

#include "support/blocking_socket.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvane::proxy {
namespace {

using loopback::BlockingTcp;

// A connection accepted on the test's io_context, and the client end of it.
struct Accepted {
  TcpSocket server;
  BlockingTcp client;
};

Accepted acceptOne(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  BlockingTcp client = BlockingTcp::connect({"127.0.0.1", port});
  TcpSocket server(io);
  acceptor.accept(server);
  return {std::move(server), std::move(client)};
}

awaitable<void> addConn(std::shared_ptr<Listener> l, clientBufferedConnection c, bool* done) {
  co_await l->AddConn(std::move(c));
  *done = true;
}

awaitable<void> accept(std::shared_ptr<Listener> l, std::optional<Result<clientBufferedConnection>>* out) {
  out->emplace(co_await l->Accept());
}

// The tests drive a single-threaded io_context with poll(): "still waiting" means no step is left to run.
class ListenerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Listener> listener = NewListener(io.get_executor());
  Accepted conn = acceptOne(io);
};

TEST_F(ListenerTest, HandOverWaitsUntilTheServerTakesTheConnection) {
  bool added = false;
  asio::co_spawn(io, addConn(listener, {std::move(conn.server), "GET"}, &added), asio::detached);
  io.poll();
  EXPECT_FALSE(added);

  std::optional<Result<clientBufferedConnection>> got;
  asio::co_spawn(io, accept(listener, &got), asio::detached);
  io.poll();
  EXPECT_TRUE(added);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->buffered(), "GET");
  // The socket that arrives is the client's connection.
  ASSERT_TRUE(conn.client.send("x"));
  char b = 0;
  EXPECT_EQ((*got)->socket().receive(asio::buffer(&b, 1)), 1u);
  EXPECT_EQ(b, 'x');
}

TEST_F(ListenerTest, AcceptAfterCloseFails) {
  EXPECT_TRUE(listener->Close());
  EXPECT_TRUE(listener->Close());  // a second close is harmless
  std::optional<Result<clientBufferedConnection>> got;
  asio::co_spawn(io, accept(listener, &got), asio::detached);
  io.poll();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), "listener closed");
}

TEST_F(ListenerTest, CloseEndsAWaitingAccept) {
  std::optional<Result<clientBufferedConnection>> got;
  asio::co_spawn(io, accept(listener, &got), asio::detached);
  io.poll();
  EXPECT_FALSE(got);
  (void)listener->Close();
  io.poll();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), "maybe channel closed");
}

// Handing over to a listener whose server is gone must neither block nor leave the client hanging.
TEST(ListenerClosed, AddConnClosesTheConnectionInsteadOfWaiting) {
  struct Case {
    const char* name;
    bool closeBeforeAdd;
  };
  for (Case c : {Case{"closed before", true}, Case{"closed while waiting", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto listener = NewListener(io.get_executor());
    Accepted conn = acceptOne(io);
    if (c.closeBeforeAdd) (void)listener->Close();
    bool added = false;
    asio::co_spawn(io, addConn(listener, {std::move(conn.server), "GET"}, &added), asio::detached);
    io.poll();
    if (!c.closeBeforeAdd) {
      EXPECT_FALSE(added);
      (void)listener->Close();
      io.poll();
    }
    EXPECT_TRUE(added);
    EXPECT_EQ(conn.client.readToEnd(), "");
  }
}

}  // namespace
}  // namespace korvane::proxy
