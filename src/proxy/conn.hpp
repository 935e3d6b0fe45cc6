#pragma once
// An accepted client connection together with the bytes already read from it while sorting it. Whoever
// serves the connection consumes `peeked` before reading the socket again, so nothing the client sent is
// lost and nothing is read twice.

#include "core/asio.hpp"

#include <string>

namespace korvane::proxy {

struct clientBufferedConnection {
  TcpSocket socket;
  std::string peeked;
};

}  // namespace korvane::proxy
