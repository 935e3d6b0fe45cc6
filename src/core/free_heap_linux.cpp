#ifndef _WIN32
#include "core/free_heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvane {

#if defined(__GLIBC__)

std::optional<size_t> heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Besides the top of each arena, malloc_trim releases the whole pages inside free blocks anywhere in the
// heap, which is where a peak's tunnels leave most of theirs.
void returnFreeHeap() { ::malloc_trim(0); }

#else

std::optional<size_t> heapInUse() { return std::nullopt; }
void returnFreeHeap() {}

#endif

}  // namespace korvane
#endif
