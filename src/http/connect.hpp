#pragma once
// Inside the HTTP client: the connection for one exchange. It is dialed by the caller's dial function
// or the system resolver within the connect time-out, tunnelled with CONNECT through an HTTP proxy for
// https, and wrapped in TLS checked against the system's trust roots (SSL_CERT_FILE and SSL_CERT_DIR
// apply; they are read once, when the first https connection is made).

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/proxy_env.hpp"
#include "http/stream.hpp"
#include "http/url.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace korvane::http::detail {

// The cause of an error when the client's overall limit ran out.
inline constexpr std::string_view kClientTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// A time-out error: the overall limit's text when that has passed, else `ownText`.
Error timeoutError(std::string_view ownText, Deadline overall);

// Opens the stream a request to `target` is written to: to the origin, or to `proxy` (the request then
// goes in absolute form for http, through a CONNECT tunnel for https).
awaitable<Result<std::unique_ptr<Stream>>> openConnection(const ClientOptions& options, const Target& target,
                                                          const std::optional<Proxy>& proxy, Deadline overall);

}  // namespace korvane::http::detail
