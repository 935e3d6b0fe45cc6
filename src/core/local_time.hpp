#pragma once
// The local calendar time, as the log prints it. The C library's thread-safe call has another name on
// each platform: local_time_linux.cpp, local_time_windows.cpp.

#include <ctime>

namespace korvane {

// `t` broken down in the machine's time zone.
std::tm localTime(std::time_t t);

}  // namespace korvane
