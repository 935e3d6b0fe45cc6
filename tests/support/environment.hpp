#pragma once
// Setting and removing the process's environment variables in tests. Windows has no setenv; there an
// empty value removes the variable, as the programs treat an empty variable as absent anyway.

namespace korvane::testenv {

void set(const char* name, const char* value);
void unset(const char* name);

}  // namespace korvane::testenv
