#pragma once
// What the HTTP side of a proxy port writes back to its client: the origin's answer with framing of its
// own, or the plain-text error answer.

#include "core/asio.hpp"
#include "core/headers.hpp"
#include "core/metrics.hpp"
#include "http/client.hpp"
#include "proxy/activity.hpp"
#include "proxy/http_messages.hpp"

#include <string>

namespace korvane::proxy {

// The plain-text error answer: `status`, the text and a line break as body. True when the connection can
// carry the next request. What is written is counted as sent to the client, here and below.
awaitable<bool> writeError(TcpSocket& client, unsigned version, unsigned status, const std::string& text,
                           bool keepAlive, metrics::PortCounters& counters);

// The 407 answer to a request without a user's credentials, with the Basic challenge.
awaitable<bool> writeProxyAuthenticationRequired(TcpSocket& client, unsigned version, bool keepAlive,
                                                 metrics::PortCounters& counters);

// Relays the origin's answer to `req`: its status, its header fields under canonical names, and its body
// (decoded by the HTTP client) framed anew: by its Content-Length, chunked for an HTTP/1.1 client, or by
// closing the connection for an HTTP/1.0 one. A body that breaks off ends the connection without the
// final chunk, so it never looks complete. True when the connection can carry the next request;
// `requestRead`: the request's body has been read to its end. Every piece of the body read from the origin
// is marked on `activity`.
awaitable<bool> relayResponse(TcpSocket& client, const IncomingRequest& req, http::Response& origin, bool requestRead,
                              Activity& activity, metrics::PortCounters& counters);

// Adds every value of every field of `src` to `dst` under its canonical name, values of one name in their
// order; nothing already in `dst` is replaced.
void copyHeader(Headers& dst, const Headers& src);

}  // namespace korvane::proxy
