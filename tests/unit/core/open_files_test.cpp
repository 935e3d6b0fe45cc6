#include "core/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The soft limit is what accept meets; the hard limit is as far as the process may take it.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  rlimit lowered{128, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const uint64_t inForce = raiseOpenFileLimit();

  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  const uint64_t expected = saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : saved.rlim_max;
  EXPECT_EQ(inForce, expected);
}

}  // namespace
}  // namespace korvane
