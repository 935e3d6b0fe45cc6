#pragma once
// One reconciliation pass: opens a proxy port for every local address of every adapter that reaches
// the internet, and keeps the local address recorded for a running port current. Ports are never closed.

#include "core/asio.hpp"

namespace korvane::app {

awaitable<void> healthCheckProxyServer();

}  // namespace korvane::app
