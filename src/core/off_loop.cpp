#include "core/off_loop.hpp"

namespace korvane {

asio::thread_pool& offLoopThread() {
  // Never destroyed: a static pool would be joined at exit while the event loop may still use it.
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace korvane
