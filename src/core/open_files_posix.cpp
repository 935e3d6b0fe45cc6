/*
 * Lifts the soft RLIMIT_NOFILE to the hard one, which needs no privilege.
 */
#ifndef _WIN32
#include "core/open_files.hpp"

#include <sys/resource.h>

namespace korvane {

uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If the call fails, limit keeps the old values, so the result stays true.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace korvane
#endif
