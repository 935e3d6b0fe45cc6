/*
 * Fills ProcessStats from Win32 calls, with the start times taken during static initialization.
 */
#ifdef _WIN32
#include "core/process_stats.hpp"

#include <windows.h>
#include <psapi.h>

namespace korvane {
namespace {

const auto kStartedAt = std::chrono::system_clock::now();
const auto kStartedSteady = std::chrono::steady_clock::now();

}  // namespace

ProcessStats readProcessStats() {
  // Each optional starts empty and stays so when its call fails; maxDescriptors is not set here at
  // all.
  ProcessStats stats;
  stats.started = kStartedAt;
  stats.uptime = std::chrono::steady_clock::now() - kStartedSteady;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) stats.openDescriptors = handles;
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) stats.residentBytes = memory.WorkingSetSize;
  return stats;
}

}  // namespace korvane
#endif
