#include "core/asio.hpp"
#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  using namespace korvane;
  // Credentials whose encodings need "+", "/" and "=" escaped, one with bytes beyond ASCII. Set before
  // the settings are first read.
  setenv("KORVANE_OLAX_USERNAME", "ad~~~min?>?", 1);
  setenv("KORVANE_OLAX_PASSWORD", "\xc3\xbc~~~?>?", 1);
  // Modem requests go through a client that honours proxy settings; these tests talk to loopback only.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);

  // One thread runs the process event loop for every test (see event_loop.hpp).
  auto work = asio::make_work_guard(ioContext());
  std::thread loop([] { ioContext().run(); });
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  work.reset();
  ioContext().stop();
  loop.join();
  return status;
}
