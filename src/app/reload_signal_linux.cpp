/*
 * Makes the hangup signal SIGHUP the reload request and reports true.
 */
#ifndef _WIN32
#include "app/config_reload.hpp"

#include <csignal>

namespace korvane::app {

bool subscribeToReloadSignal(boost::asio::signal_set& signals) {
  signals.add(SIGHUP);
  return true;
}

}  // namespace korvane::app
#endif
