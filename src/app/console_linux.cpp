#ifndef _WIN32
#include "app/console.hpp"

namespace korvane::app {

// Terminals take their character set from the locale, UTF-8 on any current system; the bytes pass
// through unchanged.
void useUtf8Console() {}

}  // namespace korvane::app
#endif
