#pragma once
// The HTTP side of a proxy port: an HTTP/1.1 server loop over one handed-over connection that forwards
// plain proxy requests (handleHTTP, http_forward) and opens CONNECT tunnels (handleTunneling, http_tunnel).

#include "core/asio.hpp"
#include "proxy/conn.hpp"
#include "proxy/port.hpp"

namespace korvane::proxy {

// Serves requests on one connection, its buffered bytes first, until the client leaves, a request cannot
// be parsed, or a tunnel takes the connection over.
awaitable<void> serveHTTPConn(clientBufferedConnection c, PortContext port);

}  // namespace korvane::proxy
