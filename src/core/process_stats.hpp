#pragma once
// What the process itself uses, for the metrics page: open descriptors (handles on Windows), resident
// memory, start time. process_stats_linux.cpp, process_stats_windows.cpp.

#include <chrono>
#include <cstdint>
#include <optional>

namespace korvane {

struct ProcessStats {
  std::optional<uint64_t> openDescriptors;
  std::optional<uint64_t> maxDescriptors;  // the soft limit; none where the system has no such limit
  std::optional<uint64_t> residentBytes;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::duration uptime{};
};

ProcessStats readProcessStats();

}  // namespace korvane
