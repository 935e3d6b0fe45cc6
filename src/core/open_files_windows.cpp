#ifdef _WIN32
#include "core/open_files.hpp"

namespace korvane {

// Windows sockets are kernel handles outside the C runtime's descriptor table: no per-process limit to
// raise, and none worth warning about.
uint64_t raiseOpenFileLimit() { return 0; }

}  // namespace korvane
#endif
