#pragma once
// The configuration file (TOML), named by the option "-config" or, without it, by KORVANE_CONFIG.
// korvane.example.toml documents every key. The file is checked as a whole before anything is opened:
// an unknown key, a value of the wrong type or a bad value refuses it, with a message that names the
// file's line, the key and what the key takes:
//   korvane.toml:7: proxy.port[1].port: 70000 is out of range; expected a port number from 1 to 65535

#include "app/options.hpp"
#include "core/config.hpp"
#include "core/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

// The file named by the option, else by the environment variable's value; none when neither names one.
// "-config ''" names none, even when the environment does.
std::optional<std::string> configPath(const Options& options, const char* environmentValue);

// The configuration in `text`; `source` names it in messages.
Result<Config> parseConfig(std::string_view text, const std::string& source);
// The configuration in the file.
Result<Config> readConfigFile(const std::string& path);

}  // namespace korvane::app
