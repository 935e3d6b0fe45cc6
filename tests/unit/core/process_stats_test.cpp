/*
 * Reads the process's own figures before and while a pipe is open and compares the two readings,
 * since the absolute numbers depend on the environment.
 */
#include "core/process_stats.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace korvane {
namespace {

TEST(ProcessStats, CountsTheProcesssOwnDescriptorsAndMemory) {
  ProcessStats before = readProcessStats();
  ASSERT_TRUE(before.openDescriptors.has_value());
  ASSERT_TRUE(before.residentBytes.has_value());
  EXPECT_GT(*before.residentBytes, 0u);
  EXPECT_LE(before.started, std::chrono::system_clock::now());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProcessStats during = readProcessStats();
  ::close(fds[0]);
  ::close(fds[1]);
  // A pipe has two ends, each with its own descriptor.
  EXPECT_EQ(*during.openDescriptors, *before.openDescriptors + 2);
  EXPECT_GE(during.uptime, before.uptime);
  // The start time must not drift between readings, while the uptime may grow.
  EXPECT_EQ(during.started, before.started);
}

}  // namespace
}  // namespace korvane
