#pragma once
// The update check of production builds: asks the maker's site whether this version may keep running,
// and ends the process when an update is forced or the question cannot be answered.

#include "core/asio.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

// The update-information document.
struct UpdateInfo {
  std::string message;
  bool forceUpdate = false;
};

// Decodes the first JSON value of `body`: an object whose "message" (string) and "force_update" (bool)
// keys are matched without regard to case; other keys and trailing text are ignored. Empty when the body
// is not such a document.
std::optional<UpdateInfo> decodeUpdateInfo(std::string_view body);

// Returns normally, or ends the process with status 1 (log line on standard error, or a forced update's
// message on standard output).
awaitable<void> checkUpdate();

}  // namespace korvane::app
