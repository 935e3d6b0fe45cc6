/*
 * Routes SIGINT and SIGTERM into the caller's signal set on non-Windows builds.
 */
#ifndef _WIN32
#include "app/stop_signals.hpp"

#include <csignal>

namespace korvane::app {

void subscribeToStopSignals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
}

}  // namespace korvane::app
#endif
