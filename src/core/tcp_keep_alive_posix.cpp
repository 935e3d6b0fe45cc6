/*
 * Applies keep-alive and TCP_NODELAY through setsockopt on systems other than Windows. The client
 * options go on the listening socket and the hook for accepted sockets is empty, so the listener
 * must be set before it accepts connections.
 */
#ifndef _WIN32
#include "core/tcp_keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace korvane {

void setKeepAlive(asio::detail::socket_type fd, const KeepAlive& keepAlive) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idleSeconds, sizeof keepAlive.idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.intervalSeconds, sizeof keepAlive.intervalSeconds);
  if (keepAlive.probes > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof keepAlive.probes);
}

namespace {

void setClientOptions(asio::detail::socket_type fd) {
  // A vanished client is dropped after about 60 + 5 * 10 = 110 seconds of silence.
  setKeepAlive(fd, kClientKeepAlive);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

void setClientOptionsOnListener(asio::detail::socket_type fd) { setClientOptions(fd); }

void setClientOptionsOnAccepted(asio::detail::socket_type) {}

}  // namespace korvane
#endif
