#pragma once
// The process-wide logger. Every line goes to standard error as one write: the local date and time
// ("2026/12/15 03:54:36"), a blank, then the operands separated by single blanks, then a line break.
// There are no levels. Lines written from different threads never interleave.

#include <sstream>
#include <string>
#include <string_view>

namespace korvane::log {

// Writes one finished line (without date and line break) through the logger.
void writeLine(std::string_view text);

// The date and time prefix for the current local time, without the trailing blank.
std::string timestamp();

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view text);

template <class... Args>
std::string join(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
  return out.str();
}

// Println("cannot open port ", 10001, err) writes "cannot open port  10001 <err>": operands are always
// separated by one blank, so a trailing blank inside an operand shows as two.
template <class... Args>
void Println(const Args&... args) {
  writeLine(join(args...));
}

template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  fatalLine(join(args...));
}

}  // namespace korvane::log
