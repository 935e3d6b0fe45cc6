#ifndef _WIN32
#include "core/tcp_keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace korvane {

void enableKeepAlive(TcpSocket& socket) {
  namespace opt = asio::detail::socket_option;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(opt::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ignored);
  socket.set_option(opt::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
  socket.set_option(opt::integer<IPPROTO_TCP, TCP_KEEPCNT>(5), ignored);
}

}  // namespace korvane
#endif
