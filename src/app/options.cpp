#include "app/options.hpp"

#include <cerrno>
#include <cstdlib>

namespace korvane::app {
namespace {

constexpr const char* kPortUsage = "API/UI port";
constexpr const char* kConfigUsage = "configuration file (TOML); KORVANE_CONFIG names one when this is not given";

// An unsigned 64-bit number written in any of the usual bases: decimal, "0x"/"0o"/"0b" for hexadecimal,
// octal and binary (either letter case), a leading 0 alone for octal. An underscore may stand between
// digits of a literal with a base prefix or a leading 0 (never first, last or doubled). Returns false with
// "parse error" or "value out of range" on failure.
bool parseUnsigned(const std::string& text, uint64_t& out, std::string& reason) {
  reason = "parse error";
  std::string s = text;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) s = s.substr(2);
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!prefixed && base != 8) return false;
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return false;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') v = (c | 0x20) - 'a' + 10;
    else return false;
    if (v >= base) return false;
  }
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) {
    reason = "value out of range";
    return false;
  }
  out = v;
  return true;
}

ParseResult fail(std::string complaint) {
  ParseResult r;
  r.outcome = ParseOutcome::Error;
  r.complaint = std::move(complaint);
  return r;
}

}  // namespace

// The options in the order of their names.
std::string optionListing() {
  return std::string("  -config string\n    \t") + kConfigUsage + "\n" + "  -port uint\n    \t" + kPortUsage +
         " (default 9876)\n";
}

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = ParseOutcome::Help;
      return result;
    }
    if (name != "port" && name != "config") return fail("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "config") {
      result.options.config = value;
      continue;
    }
    std::string reason;
    if (!parseUnsigned(value, result.options.port, reason))
      return fail("invalid value \"" + value + "\" for flag -" + name + ": " + reason);
  }
  return result;
}

}  // namespace korvane::app
