#pragma once
// The signals that end the service: the interrupt (2) and the termination signal (15). A Windows console
// has events instead; there Ctrl+C and Ctrl+Break arrive as the interrupt, and closing the console
// window, log-off and shutdown as the termination signal. stop_signals_linux.cpp, stop_signals_windows.cpp.

#include <boost/asio/signal_set.hpp>

namespace korvane::app {

// Adds the stop signals to `signals`; from then on they wait there instead of ending the process.
void subscribeToStopSignals(boost::asio::signal_set& signals);

}  // namespace korvane::app
