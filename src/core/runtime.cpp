#include "core/runtime.hpp"

namespace korvane {

boost::asio::io_context& ioContext() {
  static boost::asio::io_context io;
  return io;
}

}  // namespace korvane
