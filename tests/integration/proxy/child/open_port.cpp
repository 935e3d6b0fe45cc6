// A proxy port in a process of its own, for tests that must change what the whole process has (its
// open-file limit): opens one port for the local address given as the first argument, writes
// "<pid> <port>" and a line break to standard output, and serves until it is killed.

#include "core/accept.hpp"
#include "core/address.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/manager.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <unistd.h>

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOCAL-IP\n", argv[0]);
    return 2;
  }
  // A sanitizer build checks the type of a polymorphic object the first time it meets it, through a pipe
  // that a process whose descriptor table is full cannot open; it then reports a fault that is none. The
  // out-of-descriptors path meets its types here first, while descriptors are free.
  const auto shortage = make_error_code(asio::error::no_descriptors);
  log::Println("test port starting:", isResourceShortage(shortage), causeText(shortage));

  auto work = boost::asio::make_work_guard(ioContext());
  auto& registry = proxy::Manager();
  for (int attempt = 0; attempt < 200 && !registry.GetProxyInstance(1, 0).IsRunning; ++attempt) {
    registry.StartHTTPProxyServer(0, 1, Address::parse(argv[1]), Address::parse("127.0.0.1"), "lo");
  }
  auto entry = registry.GetProxyInstance(1, 0);
  if (!entry.IsRunning) return 1;
  std::printf("%d %u\n", static_cast<int>(::getpid()), entry.Port);
  std::fflush(stdout);
  std::thread second([] { runEventLoop(ioContext()); });
  runEventLoop(ioContext());
  second.join();
}
