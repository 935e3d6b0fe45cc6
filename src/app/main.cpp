// The entry point: reads the options and the configuration file, prints the banner and the build's mode,
// runs the update check in production builds, then keeps the proxy ports in step with the adapters until a
// signal arrives.

#include "api/http.hpp"
#include "api/rotation_timer.hpp"
#include "app/config_file.hpp"
#include "app/config_reload.hpp"
#include "app/console.hpp"
#include "app/options.hpp"
#include "app/port_numbers.hpp"
#include "app/reconcile.hpp"
#include "app/stop_signals.hpp"
#include "app/update_check.hpp"
#include "core/asio.hpp"
#include "core/config.hpp"
#include "core/free_heap.hpp"
#include "core/log.hpp"
#include "core/off_loop.hpp"
#include "core/open_files.hpp"
#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef KORVANE_ENVIRONMENT_MODE
#error "the build fixes the mode: define KORVANE_ENVIRONMENT_MODE"
#endif

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* environmentMode = KORVANE_ENVIRONMENT_MODE;
constexpr auto kUpdateCheckPeriod = 30min;
constexpr auto kReconcilePause = 10s;
constexpr auto kFreeHeapCheck = 5s;
constexpr size_t kFreeHeapDrop = 8 << 20;

bool isProduction() { return std::string_view(environmentMode) == "production"; }

// Checks again every 30 minutes. A check that outlasts the period is followed at once by one more,
// and the ticks missed meanwhile are dropped, as a ticker does.
awaitable<void> updateCheckLoop() {
  auto next = std::chrono::steady_clock::now() + kUpdateCheckPeriod;
  for (;;) {
    Timer tick(co_await asio::this_coro::executor, next);
    co_await tick.async_wait();
    co_await checkUpdate();
    auto now = std::chrono::steady_clock::now();
    next += kUpdateCheckPeriod;
    while (next + kUpdateCheckPeriod <= now) next += kUpdateCheckPeriod;
  }
}

// Passes never overlap: the next one starts 10 seconds after the previous one has ended.
awaitable<void> reconcileLoop() {
  for (;;) {
    co_await healthCheckProxyServer();
    co_await sleepFor(kReconcilePause);
  }
}

// Looks at the heap every few seconds and hands freed pages back once load has dropped. Both the reading
// and the return walk every arena under its lock, so they run off the event loop.
awaitable<void> freeHeapLoop() {
  FreeHeapWatch watch(kFreeHeapDrop);
  for (;;) {
    co_await sleepFor(kFreeHeapCheck);
    co_await runOffLoop([&watch] {
      auto inUse = heapInUse();
      if (inUse && watch.shouldReturn(*inUse)) returnFreeHeap();
    });
  }
}

[[noreturn]] void endProcess(int status) {
  // No orderly shutdown: ports, tunnels and resets in progress are cut off with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

awaitable<void> lifecycle(Options options, std::optional<std::string> configFile) {
  auto executor = co_await asio::this_coro::executor;
  if (isProduction()) {
    co_await checkUpdate();
    asio::co_spawn(asio::make_strand(ioContext()), updateCheckLoop(), LogFailure{"update check"});
  }
  // Signals that arrive before this point get the default handling and end the process at once.
  asio::signal_set sigs(executor);
  subscribeToStopSignals(sigs);
  if (configFile) {
    auto reloadSignals = std::make_shared<asio::signal_set>(executor);
    if (subscribeToReloadSignal(*reloadSignals)) {
      asio::co_spawn(asio::make_strand(ioContext()), reloadOnSignal(reloadSignals, GetLiveConfig(), *configFile),
                     LogFailure{"configuration reload"});
    }
  }

  keepPortNumbers(GetLiveConfig().load()->startup);
  co_await healthCheckProxyServer();
  asio::co_spawn(asio::make_strand(ioContext()), reconcileLoop(), LogFailure{"reconciliation loop"});
  asio::co_spawn(asio::make_strand(ioContext()), api::RotationTimerLoop(), LogFailure{"rotation timer"});
  if (heapInUse()) asio::co_spawn(asio::make_strand(ioContext()), freeHeapLoop(), LogFailure{"free heap"});
  co_await api::StartAPIServer(options.port);

  co_await sigs.async_wait(use_nothrow);
  endProcess(0);
}

void printUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n%s", program, optionListing().c_str());
}

}  // namespace
}  // namespace korvane::app

int main(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::app;

  useUtf8Console();
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParseOutcome::Error:
      std::fprintf(stderr, "%s\n", parsed.complaint.c_str());
      printUsage(argv[0]);
      return 2;
    case ParseOutcome::Help:
      printUsage(argv[0]);
      return 0;
    case ParseOutcome::Run:
      break;
  }

  // The configuration file is refused, like a bad option, before anything is printed or opened.
  const bool helpOnly = !args.empty() && args[0] == "help";
  std::optional<std::string> configFile = configPath(parsed.options, std::getenv("KORVANE_CONFIG"));
  if (configFile && !helpOnly) {
    auto config = readConfigFile(*configFile);
    if (!config) {
      std::fprintf(stderr, "%s\n", config.error().text().c_str());
      return 2;
    }
    UseSettingsFromFile(config->startup.settings);
    GetLiveConfig().store(std::make_shared<const Config>(std::move(*config)));
  }

  std::printf("Welcome to Korvane Proxy Server\n");
  std::printf("Running on %s mode\n", environmentMode);
  std::fflush(stdout);
  if (helpOnly) {
    std::fputs(optionListing().c_str(), stderr);
    return 0;
  }

  // Each proxy connection holds one or two descriptors: the soft limit alone (often 1024) would cap a
  // farm at a few hundred clients long before the hard limit does.
  const uint64_t openFiles = raiseOpenFileLimit();
  if (openFiles != 0 && openFiles < kLowOpenFileLimit) {
    log::Println("low open file limit:", openFiles, "(each proxy connection takes up to two descriptors)");
  }

  auto& io = ioContext();
  auto work = asio::make_work_guard(io);
  // Every task tree runs on a strand of its own: the operators that race a timer against an operation
  // complete their branches on the tree's executor, and must not do so from two threads at once.
  asio::co_spawn(asio::make_strand(io), lifecycle(parsed.options, configFile), LogFailure{"main"});

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { runEventLoop(io); });
  runEventLoop(io);
  for (auto& t : pool) t.join();
  return 0;
}
