// What the service's heap keeps after load has dropped, read from glibc itself. This program is built
// without the sanitizers, whose allocators would stand in for the one these tests look at.

#include "core/free_heap.hpp"
#include "core/process_stats.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvane {
namespace {

constexpr size_t MiB = 1 << 20;

TEST(FreeHeap, FreedPagesInsideTheHeapGoBackToTheSystem) {
  constexpr size_t kBlock = 16 * 1024, kBlocks = 2048;  // 32 MiB, each block below glibc's mmap threshold
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  // A block after them keeps the freed ones off the top of the heap, which glibc would trim by itself.
  auto pin = std::make_unique<char[]>(kBlock);
  blocks.clear();
  const uint64_t before = *readProcessStats().residentBytes;
  returnFreeHeap();
  const uint64_t after = *readProcessStats().residentBytes;
  EXPECT_GE(before, after + 16 * MiB) << "resident before " << before << ", after " << after;
}

TEST(FreeHeap, ASocketsReactorRecordIsNotKeptOnTheHeapAfterTheSocketCloses) {
  boost::asio::io_context io;
  auto openAndClose = [&io](size_t count) {
    std::vector<boost::asio::ip::udp::socket> sockets;
    for (size_t i = 0; i < count; ++i) sockets.emplace_back(io, boost::asio::ip::udp::v4());
  };
  openAndClose(1);  // the reactor itself and its first records
  const size_t before = *heapInUse();
  openAndClose(800);  // within the smallest usual descriptor limit
  const size_t after = *heapInUse();
  // Asio keeps a closed socket's record for reuse; from the heap, 800 of them would stay as ~140 KiB.
  EXPECT_LT(after, before + 32 * 1024) << "heap in use before " << before << ", after " << after;
}

}  // namespace
}  // namespace korvane
