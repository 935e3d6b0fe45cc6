#include "support/blocking_socket.hpp"

#include "support/socket_calls.hpp"


namespace korvane::loopback {

namespace {

using sockets::kNoSignal;
using sockets::kShutdownSend;

template <typename T>
void setOption(int fd, int level, int name, const T& value) {
  ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

sockaddr_in toSockaddr(const Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  ::inet_pton(AF_INET, ep.host.c_str(), &sa.sin_addr);
  return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return Endpoint{text, ntohs(sa.sin_port)};
}

Endpoint localOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return fromSockaddr(sa);
}

// Waits until `fd` is readable; false when the deadline passes first.
bool waitReadable(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int r = sockets::wait(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && !sockets::interrupted()) return false;
  }
}

Fd boundSocket(int type, const std::string& host, uint16_t port = 0) {
  Fd fd(sockets::open(type));
  // A fixed port may still have connections in TIME_WAIT from an earlier user, as servers allow for.
  int one = 1;
  if (port != 0) setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, one);
  sockaddr_in sa = toSockaddr({host, port});
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  return fd;
}

}  // namespace

bool runningUnderWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) sockets::close(fd_);
  fd_ = -1;
}

BlockingTcp BlockingTcp::connect(const Endpoint& to, const std::string& source) {
  Fd fd = source.empty() ? Fd(sockets::open(SOCK_STREAM)) : boundSocket(SOCK_STREAM, source);
  if (!fd) return {};
  sockaddr_in sa = toSockaddr(to);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  int one = 1;
  setOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, one);
  return BlockingTcp(std::move(fd));
}

bool BlockingTcp::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_.get(), bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
    if (n < 0 && sockets::interrupted()) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void BlockingTcp::shutdownSend() { ::shutdown(fd_.get(), kShutdownSend); }

void BlockingTcp::abort() {
  linger l{1, 0};
  setOption(fd_.get(), SOL_SOCKET, SO_LINGER, l);
  fd_.reset();
}

std::optional<std::string> BlockingTcp::readSome(std::chrono::steady_clock::time_point until) {
  if (eof_) return std::string();
  if (!waitReadable(fd_.get(), until)) return std::nullopt;
  char buf[16384];
  auto n = ::recv(fd_.get(), buf, static_cast<int>(sizeof buf), 0);
  if (n < 0) return std::nullopt;
  if (n == 0) eof_ = true;
  return std::string(buf, static_cast<size_t>(n));
}

std::string BlockingTcp::readExactly(size_t n, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::string out;
  while (out.size() < n) {
    auto got = readSome(until);
    if (!got || got->empty()) break;
    out += *got;
  }
  return out;
}

std::string BlockingTcp::readUntil(std::string_view marker, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::string out;
  while (out.find(marker) == std::string::npos) {
    auto got = readSome(until);
    if (!got || got->empty()) break;
    out += *got;
  }
  return out;
}

std::optional<std::string> BlockingTcp::readToEnd(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::string out;
  for (;;) {
    auto got = readSome(until);
    if (!got) return std::nullopt;
    if (got->empty()) return out;
    out += *got;
  }
}

Endpoint BlockingTcp::local() const { return localOf(fd_.get()); }

Endpoint BlockingTcp::peer() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return fromSockaddr(sa);
}

BlockingListener::BlockingListener(const std::string& host, uint16_t port) : fd_(boundSocket(SOCK_STREAM, host, port)) {
  if (fd_ && ::listen(fd_.get(), 128) == 0) endpoint_ = localOf(fd_.get());
}

BlockingTcp BlockingListener::accept(std::chrono::milliseconds deadline) {
  if (!waitReadable(fd_.get(), std::chrono::steady_clock::now() + deadline)) return {};
  return BlockingTcp(Fd(sockets::accept(fd_.get())));
}

BlockingUdp::BlockingUdp(const std::string& host) : fd_(boundSocket(SOCK_DGRAM, host)) {
  if (fd_) local_ = localOf(fd_.get());
}

bool BlockingUdp::sendTo(const Endpoint& to, std::string_view bytes) {
  sockaddr_in sa = toSockaddr(to);
  auto n = ::sendto(fd_.get(), bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa);
  return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

std::optional<BlockingUdp::Datagram> BlockingUdp::receive(std::chrono::milliseconds deadline) {
  if (!waitReadable(fd_.get(), std::chrono::steady_clock::now() + deadline)) return std::nullopt;
  char buf[65536];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  auto n = ::recvfrom(fd_.get(), buf, static_cast<int>(sizeof buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buf, static_cast<size_t>(n)), fromSockaddr(sa)};
}

}  // namespace korvane::loopback
