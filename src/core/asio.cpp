/*
 * Supplies the coroutine sleep and the handler that logs exceptions escaping a spawned task.
 */
#include "core/asio.hpp"

#include "core/log.hpp"

namespace korvane {

awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  Timer timer(co_await asio::this_coro::executor, d);
  // The wait's error code is dropped, so a cancelled wait returns early without throwing.
  co_await timer.async_wait();
}

void LogFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Println(what, "error", ex.what());
  } catch (...) {
    log::Println(what, "error", "unknown exception");
  }
}

}  // namespace korvane
