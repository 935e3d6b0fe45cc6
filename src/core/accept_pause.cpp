/*
 * Tells passing accept failures from lasting ones and sleeps through the former; delay_ carries
 * the backoff from one after() call to the next until accepted() clears it.
 */
#include "core/accept_pause.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace korvane {

bool isResourceShortage(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == std::errc::too_many_files_open_in_system || ec == err::no_buffer_space ||
         ec == err::no_memory;
}

awaitable<bool> AcceptPause::after(const boost::system::error_code& ec) {
  if (!isResourceShortage(ec)) co_return false;
  if (delay_ == std::chrono::milliseconds::zero()) {
    log::Println(what_, "accept paused:", ec.message());
    delay_ = kFirstDelay;
  } else {
    // After 640 ms, doubling gives 1280, which is cut to 1000.
    delay_ = std::min(delay_ * 2, kLongestDelay);
  }
  co_await sleepFor(delay_);
  co_return true;
}

}  // namespace korvane
