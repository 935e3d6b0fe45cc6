/*
 * Breaks a time down with localtime_r, which fills caller-owned storage.
 */
#ifndef _WIN32
#include "core/local_time.hpp"

namespace korvane {

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace korvane
#endif
