/*
 * Picks an adapter's rotation interval, carries startup settings across a reload, and holds the
 * process-wide configuration.
 */
#include "core/config.hpp"

namespace korvane {

// The first matching entry wins, so a narrow match must stand before a broader one.
std::chrono::minutes RotationConfig::everyForAdapter(const std::string& name, const std::string& hardware) const {
  for (const auto& [adapter, interval] : everyByAdapter) {
    if (adapter.matches(name, hardware)) return interval;
  }
  return every;
}

std::vector<std::string> Config::keepStartupOf(const Config& running, Config& next) {
  const StartupConfig& was = running.startup;
  const StartupConfig& now = next.startup;
  std::vector<std::string> waiting;
  if (was.apiListenAddress != now.apiListenAddress) waiting.push_back("api.listen");
  if (was.stateFile != now.stateFile) waiting.push_back("proxy.state_file");
  if (was.fixedPorts != now.fixedPorts) waiting.push_back("adapter.ports");
  if (!(was.settings == now.settings)) waiting.push_back("settings");
  // Comes after the comparisons because `now` refers to this same object.
  next.startup = was;
  return waiting;
}

LiveConfig& GetLiveConfig() {
  static LiveConfig live;
  return live;
}

}  // namespace korvane
