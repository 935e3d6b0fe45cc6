# What the Windows cross build needs beyond the packages found above (cmake/toolchain-windows.cmake
# points those at scripts/windows-deps.sh's cache).
#
# Boost, in place of find_package(Boost), which finds nothing for a foreign target. Asio, Beast and the
# other header-only parts come from the host's Boost headers; the cross compiler may see only their
# boost/ folder, since the rest of the host's include folder is glibc's. Boost.JSON and Boost.URL,
# compiled libraries that Debian builds for Linux only, are compiled here from their single-file sources.

set(KORVANE_HOST_BOOST_INCLUDE /usr/include CACHE PATH "Folder holding the host's boost/ and toml++/ headers")
if(NOT EXISTS ${KORVANE_HOST_BOOST_INCLUDE}/boost/version.hpp)
  message(FATAL_ERROR "no Boost headers in ${KORVANE_HOST_BOOST_INCLUDE} (scripts/install-deps.sh installs them)")
endif()
set(boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_only})
file(CREATE_LINK ${KORVANE_HOST_BOOST_INCLUDE}/boost ${boost_only}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
# Imported include folders are system folders: Boost's own warnings stay quiet. Asio needs Winsock, and
# bcrypt for its random numbers.
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${boost_only}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")

foreach(library json url)
  set(source ${CMAKE_BINARY_DIR}/boost_${library}_src.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <boost/${library}/src.hpp>\n")
  add_library(korvane_boost_${library} STATIC ${source})
  target_link_libraries(korvane_boost_${library} PUBLIC Boost::headers)
  add_library(Boost::${library} ALIAS korvane_boost_${library})
endforeach()

# The system libraries the static libraries call into, which their imported targets do not name.
set_property(TARGET PkgConfig::CARES APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 advapi32 iphlpapi)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32)

# Test folders (under tests/) whose code and fixtures build for Windows; their programs run under wine.
set(KORVANE_WINDOWS_TEST_DIRS unit/core unit/app unit/http unit/drivers unit/net unit/proxy unit/api integration/http e2e/system package)
# Finding the tests in a program means starting it under wine, slow the first time: do it when the tests
# run, not at every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# toml++, header-only, the same way: its toml++/ folder alone, for src/app's find_path to find.
if(NOT EXISTS ${KORVANE_HOST_BOOST_INCLUDE}/toml++/toml.h)
  message(FATAL_ERROR "no toml++ headers in ${KORVANE_HOST_BOOST_INCLUDE} (scripts/install-deps.sh installs them)")
endif()
set(toml_only ${CMAKE_BINARY_DIR}/tomlplusplus-include)
file(MAKE_DIRECTORY ${toml_only})
file(CREATE_LINK ${KORVANE_HOST_BOOST_INCLUDE}/toml++ ${toml_only}/toml++ SYMBOLIC)
set(TOMLPLUSPLUS_INCLUDE_DIR ${toml_only} CACHE PATH "Folder holding toml++/ for the cross build" FORCE)
