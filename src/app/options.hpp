#pragma once
// The command line: one option, "-port" (unsigned, default 9876), parsed the way Go's flag package
// parses: "-port N", "-port=N", "--port N", "-h"/"-help" for the listing, parsing stops at the first
// argument that is not an option.

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::app {

struct Options {
  uint64_t port = 9876;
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
