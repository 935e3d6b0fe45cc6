#pragma once
// CONNECT on a proxy port: a tunnel from the client to the requested host and port, dialed from the
// port's current local address.

#include "core/asio.hpp"
#include "proxy/http_messages.hpp"
#include "proxy/port.hpp"

namespace korvane::proxy {

// Opens a tunnel for a CONNECT request and relays until both directions have ended. True when the client
// connection can carry the next request, which is only so when the tunnel could not be opened (the client
// got a 503 with the dial error then). `buffer` holds what the client sent after the request head.
awaitable<bool> handleTunneling(TcpSocket& client, beast::flat_buffer& buffer, const IncomingRequest& req,
                                const PortContext& port);

}  // namespace korvane::proxy
