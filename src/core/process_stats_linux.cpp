#ifndef _WIN32
#include "core/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace korvane {
namespace {

// Taken while the program's static objects are made, before main() runs.
const auto kStartedAt = std::chrono::system_clock::now();
const auto kStartedSteady = std::chrono::steady_clock::now();

std::optional<uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The listing's own descriptor was open while it was read.
  return count > 0 ? count - 1 : 0;
}

std::optional<uint64_t> maxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// The second field of /proc/self/statm is the resident size in pages.
std::optional<uint64_t> residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

ProcessStats readProcessStats() {
  return ProcessStats{
      .openDescriptors = openDescriptors(),
      .maxDescriptors = maxDescriptors(),
      .residentBytes = residentBytes(),
      .started = kStartedAt,
      .uptime = std::chrono::steady_clock::now() - kStartedSteady,
  };
}

}  // namespace korvane
#endif
