#ifdef _WIN32
#include "core/tcp_keep_alive.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace korvane {

// Windows takes the idle time and the interval together; the number of probes is fixed by the system
// (ten since Vista), so a vanished peer is noticed after about two and a half minutes.
void enableKeepAlive(TcpSocket& socket) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = 60 * 1000;
  values.keepaliveinterval = 10 * 1000;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
}

}  // namespace korvane
#endif
