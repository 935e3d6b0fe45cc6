/*
 * Answers each request with the service's counters and process figures, both read and rendered at
 * that moment as plain text.
 */
#include "api/handlers/handlers.hpp"
#include "core/metrics.hpp"
#include "core/process_stats.hpp"

namespace korvane::api {

awaitable<void> getMetricsHandler::ServeHTTP(Response& w, const Request&) {
  w.header.set("Content-Type", "text/plain; version=0.0.4");
  w.body = metrics::GetMetrics().render(readProcessStats(), std::chrono::steady_clock::now());
  co_return;
}

}  // namespace korvane::api
