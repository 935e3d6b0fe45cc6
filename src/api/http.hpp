#pragma once
// The management HTTP server: the JSON API under "/api/v1/", the metrics under "/metrics" and the embedded
// page under "/", on one port of every local address (or of the configured one), behind an open CORS
// policy and, when one is configured, the API token.

#include "api/message.hpp"
#include "api/page_files.hpp"
#include "core/address.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace korvane::api {

// Starts the server task on the caller's executor and returns after a fixed 2 seconds, whether or not
// the server could listen; the task logs its own failure. Any value of the "-port" option is taken;
// one above 65535 fails at listen.
awaitable<void> StartAPIServer(uint64_t port);

// The server task: routes over the embedded tree's "dist" directory, listens on `port` (of the configured
// API address, if any) and serves until
// that fails. Without a "dist" directory the process ends with status 1.
awaitable<void> runAPIServer(uint64_t port, std::span<const EmbeddedFile> files);

// The CORS filter around the token check around the router with the API routes and the page's files.
std::shared_ptr<Handler> newAPIHandler(const FileTree& page);

// A listening socket on `address`, or without one on the wildcard address for both IPv4 and IPv6 (IPv4
// only where the system has no IPv6). Ports above 65535 are refused.
Result<TcpAcceptor> listenAPI(const asio::any_io_executor& executor, uint64_t port,
                              const std::optional<Address>& address = std::nullopt);

// What one connection may take from the server, and how many are served at once. The API shares the
// process's descriptors with every proxy port, so a flood of clients must not take them all.
struct ServerLimits {
  // A connection that brings no whole request for this long after it opened or was last answered is
  // closed without a word, and so is one whose client takes this long to take an answer in. Handlers
  // have no limit: a modem reset may take a minute.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // Connections served at once; the surplus is answered 503 and closed.
  size_t connections = 256;
};

// Accepts connections and serves each in a task of its own (HTTP/1.1 keep-alive) within `limits`.
// Returns the error that ended accepting; a shortage of descriptors only pauses it.
awaitable<Error> serveAPI(TcpAcceptor acceptor, std::shared_ptr<Handler> handler, ServerLimits limits = {});

}  // namespace korvane::api
