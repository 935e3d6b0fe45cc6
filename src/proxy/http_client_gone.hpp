#pragma once
// Watching a proxy client while it waits for its answer: a client that leaves abandons its request.

#include "core/asio.hpp"

namespace korvane::proxy {

// Completes when the client closes or resets its connection. A client that has already sent its next
// request is still there: then this waits until it is cancelled. Reads nothing from the socket.
awaitable<void> clientGone(TcpSocket& client);

}  // namespace korvane::proxy
