#include "core/accept.hpp"

#include "support/blocking_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// An accepted client gets keep-alive, so a vanished one is noticed, and Nagle off, so the second write
// of an answer does not wait for the client's delayed acknowledgement of the first. What the kernel holds
// for the accepted socket is read back, whether it was set on the listener or on the socket.
TEST(AcceptConnection, TheAcceptedSocketHasKeepAliveOnAndNagleOff) {
  asio::io_context io;
  TcpAcceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  prepareForClients(acceptor);
  acceptor.bind(endpoint);
  acceptor.listen();
  auto client = loopback::BlockingTcp::connect({"127.0.0.1", acceptor.local_endpoint().port()});
  ASSERT_TRUE(client.valid());

  // The client waits in the listen queue already, so the accept completes within the loop's bound.
  std::optional<Result<TcpSocket>> socket;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { socket.emplace(co_await acceptConnection(acceptor, io.get_executor(), "test")); },
      asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(socket->ok()) << socket->error();
  tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  (*socket)->get_option(noDelay);
  (*socket)->get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
}

}  // namespace
}  // namespace korvane
