#pragma once
// The operating-system side of adapter discovery and of source-bound sockets. Everything that differs
// between platforms lives behind this header (platform_linux.cpp, platform_windows.cpp over the IP Helper
// tables of ip_helper.hpp), so the enumerator above it is tested over a fake platform.

#include "core/address.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::net {

struct InterfaceInfo {
  int32_t index = 0;
  std::string name;
  // The link-layer address as formatHardwareAddress (core/hardware_address.hpp) writes it; "" where the
  // interface has none. Tells a modem apart across restarts together with the name.
  std::string hardwareAddress;
};

// What the adapter table knows about one interface: its first IPv4 address and its first IPv4 default
// gateway, both as dotted text, "0.0.0.0" where there is none.
struct AdapterRecord {
  int32_t index = 0;
  std::string ipAddress = "0.0.0.0";
  std::string gateway = "0.0.0.0";
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Every network interface in the system's order.
  virtual Result<std::vector<InterfaceInfo>> interfaces() = 0;
  // The interface's IPv4 and IPv6 addresses (link-local included), in the order the system reports them.
  virtual Result<std::vector<Address>> interfaceAddresses(const InterfaceInfo& iface) = 0;
  // One record per interface that carries IPv4, in the system's order.
  virtual Result<std::vector<AdapterRecord>> adapterRecords() = 0;
};

// The running system's tables.
Platform& systemPlatform();

// Socket helpers for the dialer. A socket's native_handle() converts to this on every platform (on
// Windows it is a class per protocol around the SOCKET).
using NativeSocket = asio::detail::socket_type;

// Ties the socket to one interface so its packets leave through it whatever the routing table says.
// Fails with std::errc::operation_not_permitted without the privilege for it.
std::error_code bindToDevice(NativeSocket fd, const std::string& interfaceName);
// For a dialing TCP socket before it binds its source address: the port is chosen by connect, which can
// use one port again toward different destinations, instead of by bind, which needs a port no other
// socket on that address holds. Under a high rate of new connections the lingering ones (TIME_WAIT)
// would otherwise make every bind search longer and in the end leave none free. Where the system has no
// such choice, binding works as before.
void deferSourcePortChoice(NativeSocket fd);
// What to do so that connections from `localIP` leave through `interfaceName` (gateway `gateway`) when
// bindToDevice is refused and only the source address is bound: one sentence for the log.
std::string sourceOnlyBindingAdvice(const Address& localIP, const std::string& gateway,
                                    const std::string& interfaceName);
// The interface's index (the scope of its link-local IPv6 addresses), 0 when unknown.
uint32_t interfaceIndex(const std::string& interfaceName);
// For a listening socket before bind: a restarted service can listen again at once on a port whose
// earlier connections linger, and no other program can listen on the same port beside it.
std::error_code setListenerAddressOptions(NativeSocket fd);

}  // namespace korvane::net
