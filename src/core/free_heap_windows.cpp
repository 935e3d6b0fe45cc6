#ifdef _WIN32
#include "core/free_heap.hpp"

namespace korvane {

// The Windows heap decommits the pages of large free blocks by itself, so there is nothing to watch.
std::optional<size_t> heapInUse() { return std::nullopt; }
void returnFreeHeap() {}

}  // namespace korvane
#endif
