#pragma once
// Reloading the configuration file while the service runs. What can change without dropping a tunnel
// (users, allowlists, the API token, the rotation settings) applies to the next connection, request or
// rotation; what is read only at start waits for the next start, and the log says which keys those are.
// A file refused on reload leaves the running configuration in force, and the log says why.

#include "core/asio.hpp"
#include "core/config.hpp"

#include <boost/asio/signal_set.hpp>

#include <memory>
#include <string>

namespace korvane::app {

// Reads the file and publishes it in `live`; logs the outcome. True when the file was accepted.
bool reloadConfig(LiveConfig& live, const std::string& path);

// Adds the signal that asks for a reload (SIGHUP on Linux) to `signals`; false on a platform without
// one. reload_signal_linux.cpp, reload_signal_windows.cpp.
bool subscribeToReloadSignal(boost::asio::signal_set& signals);

// Reloads the file on every signal of `signals`, for the life of the process.
awaitable<void> reloadOnSignal(std::shared_ptr<boost::asio::signal_set> signals, LiveConfig& live, std::string path);

}  // namespace korvane::app
