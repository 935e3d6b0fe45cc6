#pragma once
// Hooks for tests of detection. Simulated modems listen on loopback ports of the test's choosing rather
// than on port 80, and each case starts from empty tables.

#include <cstdint>
#include <string>

namespace korvane::drivers {

// Forgets every driver found and every gateway flagged. Call only while no detection runs.
void resetDetectionForTest();

// Makes detection look for the web interface of `gatewayIP` on `port` instead of 80.
void setWebPortForTest(const std::string& gatewayIP, uint16_t port);

}  // namespace korvane::drivers
