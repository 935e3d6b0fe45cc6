#include "core/log.hpp"

#include "core/local_time.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace korvane::log {
namespace {

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string timestamp() {
  std::tm local = localTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void writeLine(std::string_view text) {
  std::string line = timestamp();
  line += ' ';
  line += text;
  line += '\n';
  // One write(2) per line under a lock: whole lines even when stderr is a pipe shared with others.
  std::lock_guard lock(writeMutex());
  writeAll(STDERR_FILENO, line);
}

void fatalLine(std::string_view text) {
  writeLine(text);
  // Other threads keep running: skip static destructors, only flush what stdout holds.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace korvane::log
