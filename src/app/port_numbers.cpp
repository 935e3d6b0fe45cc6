/*
 * Gathers saved records and fixed ports into the registry's port assignments, and leaves the
 * registry untouched when neither is configured.
 */
#include "app/port_numbers.hpp"

#include "core/log.hpp"
#include "proxy/manager.hpp"
#include "proxy/port_state.hpp"

namespace korvane::app {

void keepPortNumbers(const StartupConfig& startup) {
  if (startup.stateFile.empty() && startup.fixedPorts.empty()) return;
  std::vector<proxy::PortRecord> records;
  if (!startup.stateFile.empty()) {
    proxy::LoadedPortState loaded = proxy::loadPortState(startup.stateFile);
    // A problem does not stop the setup: whatever records were loaded are still used.
    if (!loaded.problem.empty()) log::Println(loaded.problem);
    records = std::move(loaded.records);
  }
  proxy::Manager().keepPortNumbers(proxy::PortAssignments(std::move(records), startup.fixedPorts), startup.stateFile);
}

}  // namespace korvane::app
