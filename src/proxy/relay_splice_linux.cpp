#ifndef _WIN32
#include "proxy/relay_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::proxy {
namespace {

// What one pipe is asked to hold, so a bulk flow moves in few calls. Refused (a user past the kernel's
// pipe memory limit), a pipe keeps the default 64 KiB, which only means more calls.
constexpr int kPipeBytes = 256 * 1024;
// Pipes a thread keeps past a burst; the rest are closed, so tunnels that went idle keep none.
constexpr size_t kCachedPerThread = 8;

std::atomic<size_t> leasedPipes{0};

boost::system::error_code lastError() { return {errno, asio::error::get_system_category()}; }

// The kernel's splice into a socket passes no MSG_NOSIGNAL: writing to a peer that has gone would raise
// SIGPIPE and end the process. Ignored, the call fails with EPIPE, as a send does.
void ignoreBrokenPipeSignal() {
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

class Pipe {
 public:
  static std::optional<Pipe> open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    return Pipe(fds[0], fds[1]);
  }

  Pipe(Pipe&& other) noexcept : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }

 private:
  Pipe(int read, int write) : read_(read), write_(write) {}
  int read_;
  int write_;
};

std::vector<Pipe>& threadCache() {
  thread_local std::vector<Pipe> cache;
  return cache;
}

// A pipe taken for one burst, with the bytes it holds. It goes back to the thread's cache only empty: one
// whose burst broke off with bytes inside is closed.
class PipeLease {
 public:
  static std::optional<PipeLease> take() {
    auto& cache = threadCache();
    if (cache.empty()) {
      auto pipe = Pipe::open();
      if (!pipe) return std::nullopt;
      return PipeLease(std::move(*pipe));
    }
    PipeLease lease(std::move(cache.back()));
    cache.pop_back();
    return lease;
  }

  PipeLease(PipeLease&& other) noexcept : pipe_(std::move(other.pipe_)), held_(other.held_) { other.pipe_.reset(); }
  PipeLease& operator=(PipeLease&&) = delete;
  ~PipeLease() {
    if (!pipe_) return;
    leasedPipes.fetch_sub(1, std::memory_order_relaxed);
    auto& cache = threadCache();
    if (held_ == 0 && cache.size() < kCachedPerThread) cache.push_back(std::move(*pipe_));
  }

  const Pipe& pipe() const { return *pipe_; }
  size_t held() const { return held_; }
  void filled(size_t n) { held_ += n; }
  void drained(size_t n) { held_ -= n; }

 private:
  explicit PipeLease(Pipe pipe) : pipe_(std::move(pipe)) { leasedPipes.fetch_add(1, std::memory_order_relaxed); }
  std::optional<Pipe> pipe_;
  size_t held_ = 0;
};

// Empties the pipe into `to`, waiting for room whenever the socket has none.
awaitable<boost::system::error_code> passOn(PipeLease& lease, TcpSocket& to,
                                            const std::function<void(size_t)>& passedOn) {
  while (lease.held() > 0) {
    const ssize_t n = ::splice(lease.pipe().readEnd(), nullptr, to.native_handle(), nullptr, lease.held(),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      lease.drained(static_cast<size_t>(n));
      passedOn(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) co_return asio::error::broken_pipe;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return lastError();
    auto [ec] = co_await to.async_wait(tcp::socket::wait_write);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace

awaitable<boost::system::error_code> spliceWhatIsThere(TcpSocket& from, TcpSocket& to, Activity& activity,
                                                       const std::function<void(size_t)>& passedOn) {
  ignoreBrokenPipeSignal();
  auto lease = PipeLease::take();
  if (!lease) co_return asio::error::operation_not_supported;
  for (;;) {
    // The pipe is empty here, so a read that would block means the socket has nothing.
    const ssize_t n = ::splice(from.native_handle(), nullptr, lease->pipe().writeEnd(), nullptr, kPipeBytes,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return asio::error::eof;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return lastError();
    activity.moved();
    lease->filled(static_cast<size_t>(n));
    auto ec = co_await passOn(*lease, to, passedOn);
    if (ec) co_return ec;
  }
}

size_t relayPipesLeased() { return leasedPipes.load(std::memory_order_relaxed); }

}  // namespace korvane::proxy
#endif
