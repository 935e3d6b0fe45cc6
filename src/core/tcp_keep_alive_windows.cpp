#ifdef _WIN32
#include "core/tcp_keep_alive.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace korvane {

// Windows takes the idle time and the interval together; the number of probes is fixed by the system
// (ten since Vista).
void setKeepAlive(asio::detail::socket_type fd, const KeepAlive& keepAlive) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(keepAlive.idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(keepAlive.intervalSeconds) * 1000;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

void setClientOptionsOnListener(asio::detail::socket_type) {}

void setClientOptionsOnAccepted(asio::detail::socket_type fd) {
  setKeepAlive(fd, kClientKeepAlive);
  BOOL on = TRUE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace korvane
#endif
