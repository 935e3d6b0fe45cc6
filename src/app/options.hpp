#pragma once
// The command line: "-port" (unsigned, default 9876) and "-config" (a file name). Each is given as "-port N",
// "-port=N", "--port N" or "--port=N"; "-h", "-help" (or "--h", "--help") ask for the listing. Parsing stops
// at the first argument that is not an option and after "--". An unknown option, a missing value or a value
// that is not a number is an error whose complaint names the option.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::app {

struct Options {
  uint64_t port = 9876;
  // "-config FILE": the configuration file (app/config_file.hpp); none when the option is not given.
  std::optional<std::string> config;
};

// The listing of every option: its name, type, usage text and default.
std::string optionListing();

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Run;
  Options options;
  std::string complaint;  // with ParseOutcome::Error, e.g. "flag provided but not defined: -x"
};

// `args` are the arguments after the program name.
ParseResult parseOptions(const std::vector<std::string>& args);

}  // namespace korvane::app
