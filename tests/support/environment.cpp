#include "support/environment.hpp"

#include <cstdlib>

namespace korvane::testenv {

#ifdef _WIN32
void set(const char* name, const char* value) { ::_putenv_s(name, value); }
void unset(const char* name) { ::_putenv_s(name, ""); }
#else
void set(const char* name, const char* value) { ::setenv(name, value, 1); }
void unset(const char* name) { ::unsetenv(name); }
#endif

}  // namespace korvane::testenv
