/*
 * Owns the shared io_context and keeps a thread running its handlers despite exceptions.
 */
#include "core/runtime.hpp"

#include "core/log.hpp"

#include <exception>

namespace korvane {

boost::asio::io_context& ioContext() {
  static boost::asio::io_context io;
  return io;
}

void runEventLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      // After an exception, run() may be called again without restart().
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Println("event loop", "error", e.what());
    } catch (...) {
      log::Println("event loop", "error", "unknown exception");
    }
  }
}

}  // namespace korvane
