#pragma once
// TCP keep-alive on accepted sockets: a client that vanished without a word (a pulled cable, a laptop
// closed) is noticed and its connection closed, instead of holding descriptors for ever.

#include "core/asio.hpp"

namespace korvane {

// Probes after a minute of silence, then every 10 s; five unanswered ones end the connection, so a
// vanished peer is noticed in about two minutes instead of the system's default two hours. Failures
// are ignored: the connection works without.
void enableKeepAlive(TcpSocket& socket);

}  // namespace korvane
