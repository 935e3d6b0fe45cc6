#ifdef _WIN32
#include "app/console.hpp"

#include <windows.h>

namespace korvane::app {

// A console shows bytes in its own code page (an OEM one, 437 or 866 say), which would garble every
// non-ASCII adapter name: "Подключение по локальной сети" is a common one. Output redirected to a file
// or a pipe is left alone and stays UTF-8.
void useUtf8Console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace korvane::app
#endif
