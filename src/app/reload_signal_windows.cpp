#ifdef _WIN32
#include "app/config_reload.hpp"

namespace korvane::app {

// A Windows console has no signal that asks for a reload; the file is read at start only.
bool subscribeToReloadSignal(boost::asio::signal_set&) { return false; }

}  // namespace korvane::app
#endif
