#pragma once
// Heap the allocator keeps after it was freed. glibc keeps the pages of freed blocks mapped for later
// use and gives back only what sits at the top of the heap, so after a peak (thousands of tunnels that
// have since closed) the service would hold tens of MiB that nothing uses. The service watches how much
// of its heap is in use and hands the free pages back once a good part of it has been freed.
// free_heap_linux.cpp, free_heap_windows.cpp.

#include <cstddef>
#include <optional>

namespace korvane {

// Bytes of heap in use now; none where the allocator cannot say.
std::optional<size_t> heapInUse();

// Gives the pages of freed heap back to the system (the blocks stay free for later use).
void returnFreeHeap();

// Decides when freed heap is worth handing back: when the heap in use has fallen by at least `drop`, and
// by at least a quarter, since its highest reading after the last return. A return holds each arena's
// lock while it walks it (some 25 ms for 90 MiB of scattered blocks), so a steady load that frees and
// takes back about as much as it uses must not trigger it.
class FreeHeapWatch {
 public:
  explicit FreeHeapWatch(size_t drop) : drop_(drop) {}

  // Takes a reading of the heap in use; true when the free heap should be returned now.
  bool shouldReturn(size_t inUse);

 private:
  size_t drop_;
  size_t highest_ = 0;
};

}  // namespace korvane
