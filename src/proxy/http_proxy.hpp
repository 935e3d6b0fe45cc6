#pragma once
// The HTTP side of a proxy port: an HTTP/1.1 server loop over one handed-over connection that forwards
// plain proxy requests (handleHTTP) and opens CONNECT tunnels (handleTunneling).

#include "core/asio.hpp"
#include "core/headers.hpp"
#include "http/client.hpp"
#include "proxy/conn.hpp"
#include "proxy/port.hpp"

#include <string>
#include <string_view>

namespace korvane::proxy {

// Serves requests on one connection, c.peeked first, until the client leaves, a request cannot be parsed,
// or a tunnel takes the connection over.
awaitable<void> serveHTTPConn(clientBufferedConnection c, PortContext port);

// Adds every value of every field of `src` to `dst` under its canonical name, values of one name in their
// order; nothing already in `dst` is replaced.
void copyHeader(Headers& dst, const Headers& src);

}  // namespace korvane::proxy
