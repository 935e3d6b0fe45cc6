#pragma once
// What a proxy port allows its clients: how long it waits for what a client owes, how long a half-closed
// tunnel or a forwarded exchange may stand still, and how large a SOCKS5 UDP association may grow. Clients that keep to the
// protocols never meet these; they bound what a broken or hostile client can hold.

#include <chrono>
#include <cstddef>

namespace korvane::proxy {

struct PortLimits {
  // The first bytes, which say HTTP or SOCKS5.
  std::chrono::milliseconds firstBytes{std::chrono::seconds(1)};
  // A complete HTTP request head, from its first byte on.
  std::chrono::milliseconds requestHead{std::chrono::seconds(30)};
  // A keep-alive HTTP connection between requests, until the next request's first byte.
  std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(60)};
  // The SOCKS5 method selection, and then the request.
  std::chrono::milliseconds socksGreeting{std::chrono::seconds(30)};
  std::chrono::milliseconds socksRequest{std::chrono::seconds(30)};
  // A tunnel one of whose directions has ended, while nothing moves in the other. A tunnel with both
  // directions open has no idle limit.
  std::chrono::milliseconds halfClosedTunnelIdle{std::chrono::minutes(5)};
  // A forwarded HTTP exchange in which neither the client's request body nor the origin's answer moves.
  std::chrono::milliseconds exchangeIdle{std::chrono::minutes(5)};
  // Destinations of one SOCKS5 UDP association; the one idle longest makes room for a new one.
  size_t udpDestinations = 256;
  // A UDP destination that nothing was sent to or received from for this long is dropped.
  std::chrono::milliseconds udpDestinationIdle{std::chrono::minutes(2)};
};

}  // namespace korvane::proxy
