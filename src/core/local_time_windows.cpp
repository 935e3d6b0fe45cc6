#ifdef _WIN32
#include "core/local_time.hpp"

namespace korvane {

// The time zone is the one Windows is set to, unless the TZ variable names another.
std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace korvane
#endif
