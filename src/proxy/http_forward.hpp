#pragma once
// Forwarding one plain proxy request ("GET http://host/path HTTP/1.1") from the port's current local
// address, and relaying the answer.

#include "core/asio.hpp"
#include "proxy/http_messages.hpp"
#include "proxy/port.hpp"

namespace korvane::proxy {

// Forwards the request whose head `parser` has read; its body, if any, is streamed from the client as
// the origin takes it. The request goes out unchanged but for the framing, which is the HTTP client's;
// redirects come back to the client as they are. A failure to reach the origin answers 503 with the
// error's text. An exchange in which neither body moves for the port's exchange limit ends, and the client
// connection with it. True when the client connection can carry the next request.
awaitable<bool> handleHTTP(TcpSocket& client, beast::flat_buffer& buffer, RequestParser& parser,
                           const PortContext& port);

}  // namespace korvane::proxy
