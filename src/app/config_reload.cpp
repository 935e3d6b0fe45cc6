/*
 * Replaces the running configuration with a newly parsed one as a single pointer swap, so a file
 * that fails to parse changes nothing.
 */
#include "app/config_reload.hpp"

#include "app/config_file.hpp"
#include "core/log.hpp"

namespace korvane::app {

bool reloadConfig(LiveConfig& live, const std::string& path) {
  auto next = readConfigFile(path);
  if (!next) {
    log::Println("configuration not reloaded, the running one stays:", next.error());
    return false;
  }
  // Has to come before the store, which moves *next away and publishes it as const.
  std::vector<std::string> waiting = Config::keepStartupOf(*live.load(), *next);
  live.store(std::make_shared<const Config>(std::move(*next)));
  log::Println("configuration reloaded from", path);
  if (!waiting.empty()) {
    std::string keys;
    for (const auto& key : waiting) keys += (keys.empty() ? "" : ", ") + key;
    log::Println("configuration:", keys, "changed; the new values take effect at the next start");
  }
  return true;
}

// The coroutine shares ownership of the signal set but only refers to `live`, which must outlive
// it.
awaitable<void> reloadOnSignal(std::shared_ptr<boost::asio::signal_set> signals, LiveConfig& live, std::string path) {
  for (;;) {
    auto [ec, signal] = co_await signals->async_wait(use_nothrow);
    // A failed or cancelled wait ends the loop; a refused file does not.
    if (ec) co_return;
    reloadConfig(live, path);
  }
}

}  // namespace korvane::app
