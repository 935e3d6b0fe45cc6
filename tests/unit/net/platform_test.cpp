// The running system's side of the platform layer, on whatever system the tests run: its interface
// table, and the options a listening socket takes.

#include "net/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::net {
namespace {

// Every system has a loopback interface carrying 127.0.0.1 (on Windows "Loopback Pseudo-Interface 1").
TEST(SystemPlatform, ListsTheLoopbackInterfaceWithItsAddressAndIndex) {
  auto ifaces = systemPlatform().interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error();
  const Address loopback = Address::parse("127.0.0.1");
  bool found = false;
  for (const auto& iface : *ifaces) {
    auto addresses = systemPlatform().interfaceAddresses(iface);
    ASSERT_TRUE(addresses.ok()) << iface.name << ": " << addresses.error();
    if (std::find(addresses->begin(), addresses->end(), loopback) == addresses->end()) continue;
    found = true;
    // The dialer finds an interface's index again from the name the enumeration reported.
    EXPECT_EQ(interfaceIndex(iface.name), static_cast<uint32_t>(iface.index)) << iface.name;
  }
  EXPECT_TRUE(found);
}

class ListenerOptions : public ::testing::Test {
 protected:
  asio::io_context io_;

  tcp::acceptor listenAt(uint16_t port) {
    tcp::acceptor acceptor(io_);
    acceptor.open(tcp::v4());
    EXPECT_FALSE(setListenerAddressOptions(acceptor.native_handle()));
    acceptor.bind({asio::ip::address_v4::loopback(), port});
    acceptor.listen();
    return acceptor;
  }
};

// Another program must not be able to take a port the service listens on, even by asking to share it.
TEST_F(ListenerOptions, NoOtherSocketBindsTheListeningPort) {
  tcp::acceptor listener = listenAt(0);
  tcp::acceptor intruder(io_);
  intruder.open(tcp::v4());
  intruder.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  intruder.bind(listener.local_endpoint(), ec);
  EXPECT_TRUE(ec) << "a second socket was bound to " << listener.local_endpoint();
}

// A restarted service listens again at once, though the connections it closed last time linger.
TEST_F(ListenerOptions, APortWhoseConnectionsLingerCanBeListenedOnAgain) {
  uint16_t port = 0;
  {
    tcp::acceptor listener = listenAt(0);
    port = listener.local_endpoint().port();
    tcp::socket client(io_);
    client.connect(listener.local_endpoint());
    tcp::socket served = listener.accept();
    // The side that closes first keeps the connection in TIME_WAIT.
    served.close();
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  tcp::acceptor again(io_);
  again.open(tcp::v4());
  ASSERT_FALSE(setListenerAddressOptions(again.native_handle()));
  boost::system::error_code ec;
  again.bind({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace korvane::net
