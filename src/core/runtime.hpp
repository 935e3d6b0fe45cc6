#pragma once
// The process-wide event loop. Every long-lived task of the service (accept loops, the reconciliation
// loop, the renewal task, the API server) is spawned on it; main() runs it on a small thread pool.

#include <boost/asio/io_context.hpp>

namespace korvane {

boost::asio::io_context& ioContext();

// Runs `io` on the calling thread until it is stopped or runs out of work. An exception that escapes a
// handler (one thrown inside a library's composed operation, outside the error path of the task that
// awaited it) is logged and the loop goes on: the operation that threw is dropped together with the
// task waiting for it, whose frame, sockets and timers are destroyed, and every other task carries on.
void runEventLoop(boost::asio::io_context& io);

}  // namespace korvane
