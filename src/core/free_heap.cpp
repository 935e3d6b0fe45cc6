#include "core/free_heap.hpp"

#include <algorithm>

namespace korvane {

bool FreeHeapWatch::shouldReturn(size_t inUse) {
  highest_ = std::max(highest_, inUse);
  if (highest_ - inUse < drop_) return false;
  highest_ = inUse;
  return true;
}

}  // namespace korvane
