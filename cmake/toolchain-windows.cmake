# Cross-compiles a static 64-bit Windows program with Debian's mingw-w64 (the posix-threads variant, which
# std::thread and std::mutex need). The libraries Debian ships for Linux only (OpenSSL, c-ares, pugixml,
# GoogleTest) come from the cache that scripts/windows-deps.sh fills; Boost's header-only parts come from
# the host (cmake/windows_boost.cmake). Programs built here run on this machine under wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_TRIPLE}-windres)

# The same folder scripts/windows-deps.sh builds into.
if(DEFINED ENV{KORVANE_WINDOWS_DEPS})
  set(KORVANE_WINDOWS_DEPS "$ENV{KORVANE_WINDOWS_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(KORVANE_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/korvane/windows-deps")
else()
  set(KORVANE_WINDOWS_DEPS "$ENV{HOME}/.cache/korvane/windows-deps")
endif()

# Headers and libraries only from the mingw sysroot and the cache; programs (npm, node, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLE} ${KORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)
# pkg-config must describe the cached Windows libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${KORVANE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 APIs; a static program imports nothing but system DLLs (no libwinpthread-1.dll beside it).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs and gtest's test discovery run under wine, in the prefix scripts/wine-run.sh keeps.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
