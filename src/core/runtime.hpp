#pragma once
// The process-wide event loop. Every long-lived task of the service (accept loops, the reconciliation
// loop, the renewal task, the API server) is spawned on it; main() runs it on a small thread pool.

#include <boost/asio/io_context.hpp>

namespace korvane {

boost::asio::io_context& ioContext();

}  // namespace korvane
