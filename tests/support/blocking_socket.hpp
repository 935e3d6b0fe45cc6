#pragma once
// Plain blocking sockets for the client and server side of loopback tests. Every wait is bounded by a
// deadline, so a test that goes wrong fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::loopback {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 10s;

// An IPv4 address and port in text and number form.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string String() const { return host + ":" + std::to_string(port); }
};

// Wine reports a reset that reached a connection before the read as the end of the stream, where Windows
// and Linux report the reset; tests that rely on the difference skip under wine.
bool runningUnderWine();

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

class BlockingTcp {
 public:
  BlockingTcp() = default;
  explicit BlockingTcp(Fd fd) : fd_(std::move(fd)) {}

  // Connects from `source` (any when empty) to `to`; an invalid object when that fails.
  static BlockingTcp connect(const Endpoint& to, const std::string& source = {});

  bool valid() const { return static_cast<bool>(fd_); }
  bool send(std::string_view bytes);
  void shutdownSend();
  // Resets the connection instead of closing it in order.
  void abort();
  void close() { fd_.reset(); }

  // Reads until `n` bytes have come, the peer closes, or the deadline passes.
  std::string readExactly(size_t n, std::chrono::milliseconds deadline = kWait);
  // Reads until `marker` has come (included), the peer closes, or the deadline passes.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds deadline = kWait);
  // Reads until the peer closes; nothing when the deadline passes first.
  std::optional<std::string> readToEnd(std::chrono::milliseconds deadline = kWait);

  Endpoint local() const;
  Endpoint peer() const;
  int fd() const { return fd_.get(); }

 private:
  // One read: bytes, or "" on end of stream, or nullopt when the deadline passed or reading failed.
  std::optional<std::string> readSome(std::chrono::steady_clock::time_point until);

  Fd fd_;
  bool eof_ = false;
};

class BlockingListener {
 public:
  // Listens on `host` at `port`, 0 for one the system chooses.
  explicit BlockingListener(const std::string& host = "127.0.0.1", uint16_t port = 0);
  bool valid() const { return endpoint_.port != 0; }
  Endpoint endpoint() const { return endpoint_; }
  // The next connection, or an invalid object when none comes before the deadline.
  BlockingTcp accept(std::chrono::milliseconds deadline = kWait);

 private:
  Fd fd_;
  Endpoint endpoint_;
};

class BlockingUdp {
 public:
  // Bound to `host` at a port the system chooses.
  explicit BlockingUdp(const std::string& host = "127.0.0.1");
  Endpoint local() const { return local_; }
  bool sendTo(const Endpoint& to, std::string_view bytes);
  struct Datagram {
    std::string data;
    Endpoint from;
  };
  // The next datagram, or nothing when none comes before the deadline.
  std::optional<Datagram> receive(std::chrono::milliseconds deadline = kWait);

 private:
  Fd fd_;
  Endpoint local_;
};

}  // namespace korvane::loopback
