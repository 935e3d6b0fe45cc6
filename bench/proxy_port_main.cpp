// One proxy port for one local address, as the service opens it, in a process of its own so that a script
// can measure it. Prints the port number on a line of its own, then serves until its standard input
// closes.
//
//   korvane_bench_proxy_port [local address, default 127.0.0.2] [threads, default 2]

#include "core/address.hpp"
#include "core/runtime.hpp"
#include "proxy/manager.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  using namespace korvane;
  std::string localIP = argc > 1 ? argv[1] : "127.0.0.2";
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;

  // Every tunnel holds two sockets.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto& registry = proxy::Manager();
  for (int attempt = 0; attempt < 100 && !registry.GetProxyInstance(1, 0).IsRunning; ++attempt)
    registry.StartHTTPProxyServer(0, 1, Address::parse(localIP), {}, "bench");
  auto entry = registry.GetProxyInstance(1, 0);
  if (!entry.IsRunning) return 1;
  std::printf("%u\n", entry.Port);
  std::fflush(stdout);

  auto work = boost::asio::make_work_guard(ioContext());
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([] { ioContext().run(); });
  char sink[256];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  // The port has no orderly stop, like the service's: end the process.
  std::_Exit(0);
}
