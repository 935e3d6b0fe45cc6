#pragma once
// The process's limit on open files. Every proxy connection takes one descriptor and every tunnel or
// forwarded request a second, so the limit is how many clients the service can hold at once.

#include <cstdint>

namespace korvane {

// Below this many descriptors the service says at start that its limit is low.
inline constexpr uint64_t kLowOpenFileLimit = 4096;

// Raises the soft limit on open files to the hard limit and returns the soft limit in force afterwards
// (0 when the system does not say).
uint64_t raiseOpenFileLimit();

}  // namespace korvane
