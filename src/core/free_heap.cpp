/*
 * Tracks the peak of heap use to time returns.
 */
#include "core/free_heap.hpp"

#include <algorithm>

namespace korvane {

bool FreeHeapWatch::shouldReturn(size_t inUse) {
  highest_ = std::max(highest_, inUse);
  const size_t fallen = highest_ - inUse;
  // From a peak of 100 MiB, 70 passes the quarter test (30 against 25); drop_ must be reached too.
  if (fallen < drop_ || fallen < highest_ / 4) return false;
  highest_ = inUse;
  return true;
}

}  // namespace korvane
