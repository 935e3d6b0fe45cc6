#include "support/test_ca.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Clients read their trust roots once, at the first TLS connection of the program: point them at the
  // test authority before any test runs.
  korvane::loopback::TrustedTestCA();
  return RUN_ALL_TESTS();
}
