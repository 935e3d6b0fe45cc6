#pragma once
// TCP keep-alive, for accepted and dialed sockets alike: a peer that vanished without a word (a pulled
// cable, a laptop closed, a modem that lost its link) is noticed and its connection closed, instead of
// holding descriptors for ever.

#include "core/asio.hpp"

namespace korvane {

struct KeepAlive {
  int idleSeconds = 0;      // silence before the first probe
  int intervalSeconds = 0;  // between unanswered probes
  int probes = 0;           // unanswered probes that end the connection; 0 leaves the system's count
};

// Accepted clients: probes after a minute of silence, then every 10 s; five unanswered ones end the
// connection, so a vanished client is noticed in about two minutes instead of the system's two hours.
inline constexpr KeepAlive kClientKeepAlive{60, 10, 5};

// Failures are ignored: the connection works without.
void setKeepAlive(asio::detail::socket_type fd, const KeepAlive& keepAlive);

// What every accepted client gets: kClientKeepAlive, and Nagle's algorithm off. Linux copies a listening
// socket's options to the connections it accepts, so there the listener is set once and an accepted socket
// costs no call; elsewhere each accepted socket is set. Failures are ignored, as above.
void setClientOptionsOnListener(asio::detail::socket_type fd);
void setClientOptionsOnAccepted(asio::detail::socket_type fd);

}  // namespace korvane
