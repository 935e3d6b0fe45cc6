#include "core/free_heap.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

constexpr size_t MiB = 1 << 20;

TEST(FreeHeapWatch, ReturnsOnceTheHeapInUseHasFallenFarEnoughFromItsHighest) {
  struct Reading {
    size_t inUse;
    bool returns;
  };
  const std::vector<Reading> readings = {
      {10 * MiB, false},  // first reading: nothing fell yet
      {90 * MiB, false},  // a peak of tunnels
      {85 * MiB, false},  // a few closed, less than the drop
      {20 * MiB, true},   // most of them closed
      {18 * MiB, false},  // counted from the reading that returned, not from the old peak
      {40 * MiB, false},  // steady load that takes and frees about as much
      {33 * MiB, false},
      {31 * MiB, false},  // 9 MiB under the highest reading, but less than a quarter of it
      {29 * MiB, true},   // 11 MiB: both
      {200 * MiB, false},
      {160 * MiB, false},  // 40 MiB freed out of 200 is still less than a quarter
      {150 * MiB, true},
  };
  FreeHeapWatch watch(8 * MiB);
  for (size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(watch.shouldReturn(readings[i].inUse), readings[i].returns) << "reading " << i;
  }
}

}  // namespace
}  // namespace korvane
