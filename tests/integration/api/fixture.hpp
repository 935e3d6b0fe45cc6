#pragma once
// What the API server tests share: the server over a small test tree of page files, and the network
// namespace of their own that main() enters, so the handlers see only adapters the tests create.

#include "api/http.hpp"
#include "api/page_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korvane::api::test {

// True when the program runs in a network namespace it created (needs root).
bool isolated();

// Skips the test where the program could not isolate itself; under CI (which runs as root) it fails.
#define REQUIRE_ISOLATION()                                                               \
  do {                                                                                    \
    if (!::korvane::api::test::isolated()) {                                              \
      if (std::getenv("CI")) FAIL() << "could not create a network namespace under CI";   \
      GTEST_SKIP() << "needs root to create a network namespace of its own";               \
    }                                                                                     \
  } while (false)

// The page files the test server serves: "dist/..." plus one file outside "dist".
extern const EmbeddedFile kTestTree[8];

// The port of the API server over kTestTree, started on first use on the process event loop.
uint16_t serverPort();

// A further server over kTestTree with limits of its own, on the process event loop; its port.
uint16_t startServer(ServerLimits limits);

// A link with interface index `id` and name `name` that carries `address`/24 and a default route via
// `gateway`. Its peer has no address, so nothing answers there (no modem, no DNS).
void addAdapter(int id, const std::string& name, const std::string& address, const std::string& gateway);
void removeAdapter(const std::string& name);

}  // namespace korvane::api::test
