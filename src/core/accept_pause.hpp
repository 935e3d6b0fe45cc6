#pragma once
// What an accept loop does after a failed accept. A process out of descriptors (EMFILE, ENFILE) or of
// socket memory cannot accept until some connection closes; retrying at once only spins the loop at
// full CPU while every other task starves. The loop pauses instead, 10 ms at first and twice as long
// each time up to 1 s, says so once per episode, and accepts again as soon as descriptors free up.

#include "core/asio.hpp"

#include <chrono>
#include <string>

namespace korvane {

class AcceptPause {
 public:
  // `what` names the listener in the log line ("API server", "proxy port 10001").
  explicit AcceptPause(std::string what) : what_(std::move(what)) {}

  // True when `ec` is such a shortage; the calling task has then paused and may accept again.
  awaitable<bool> after(const boost::system::error_code& ec);
  // An accept succeeded: the next shortage is a new episode, with a short first pause.
  void accepted() { delay_ = std::chrono::milliseconds::zero(); }

  static constexpr std::chrono::milliseconds kFirstDelay{10};
  static constexpr std::chrono::milliseconds kLongestDelay{1000};

 private:
  std::string what_;
  std::chrono::milliseconds delay_{0};  // zero: no episode running
};

// Whether an accept failure is a passing shortage of descriptors or memory.
bool isResourceShortage(const boost::system::error_code& ec);

}  // namespace korvane
