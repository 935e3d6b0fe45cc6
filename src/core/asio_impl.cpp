// The one translation unit that compiles Asio's bodies (BOOST_ASIO_SEPARATE_COMPILATION).

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>

#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>

namespace {

// Asio's epoll reactor keeps one small record per socket and, when the socket closes, keeps the record
// for the next socket instead of freeing it. Taken from the heap, those records land between the
// tunnels' own blocks, and after a peak of tunnels one record on nearly every page keeps the heap from
// giving any of those pages back. So they come from blocks of their own, outside the heap; like Asio's
// list, the blocks are kept for reuse and never unmapped.
class SlotBlocks {
 public:
  explicit SlotBlocks(size_t slotSize)
      : slot_((slotSize + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t)) {}

  void* take() {
    std::lock_guard lock(mu_);
    if (!free_) addBlock();
    Slot* slot = free_;
    free_ = slot->next;
    return slot;
  }

  void give(void* p) {
    std::lock_guard lock(mu_);
    free_ = new (p) Slot{free_};
  }

 private:
  struct Slot {
    Slot* next;
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

  void addBlock() {
    void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    auto* bytes = static_cast<std::byte*>(block);
    for (size_t at = 0; at + slot_ <= kBlockBytes; at += slot_) free_ = new (bytes + at) Slot{free_};
  }

  const size_t slot_;
  std::mutex mu_;
  Slot* free_ = nullptr;
};

using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;

SlotBlocks& descriptorStateSlots() {
  static SlotBlocks slots(sizeof(DescriptorState));
  return slots;
}

}  // namespace

namespace boost::asio::detail {

template <>
DescriptorState* object_pool_access::create<DescriptorState, bool>(bool locking) {
  return new (descriptorStateSlots().take()) DescriptorState(locking);
}

template <>
void object_pool_access::destroy<DescriptorState>(DescriptorState* state) {
  state->~DescriptorState();
  descriptorStateSlots().give(state);
}

}  // namespace boost::asio::detail
#endif

#include <boost/asio/impl/src.hpp>
