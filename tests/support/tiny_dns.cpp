#include "support/tiny_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace korvane::loopback {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kNxDomain = 3;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

struct Question {
  std::string name;  // lower case, without the final dot
  uint16_t type = 0;
  size_t end = 0;  // offset just past the question
};

std::optional<Question> parseQuestion(const uint8_t* msg, size_t len) {
  Question q;
  size_t i = 12;
  while (i < len && msg[i] != 0) {
    size_t n = msg[i];
    if (n > 63 || i + 1 + n > len) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (size_t k = 0; k < n; ++k) q.name += static_cast<char>(std::tolower(msg[i + 1 + k]));
    i += 1 + n;
  }
  if (i + 5 > len) return std::nullopt;
  q.type = get16(msg + i + 1);
  q.end = i + 5;
  return q;
}

std::string typeName(uint16_t type) {
  if (type == kTypeA) return "A";
  if (type == kTypeAAAA) return "AAAA";
  return std::to_string(type);
}

}  // namespace

TinyDns::TinyDns(std::string host, uint16_t port, Zone zone, Mode mode) : zone_(std::move(zone)), mode_(mode) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    bindError_ = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return;
  }
  socklen_t n = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &n);
  port_ = ntohs(sa.sin_port);
  if (mode_ == Mode::TruncateOverUdp) {
    tcpFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (tcpFd_ < 0 || ::bind(tcpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tcpFd_, 4) != 0) {
      bindError_ = "cannot listen on TCP " + host + ":" + std::to_string(port_) + ": " + std::strerror(errno);
      return;
    }
  }
  thread_ = std::thread([this] { serve(); });
}

TinyDns::~TinyDns() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (tcpFd_ >= 0) ::close(tcpFd_);
}

std::vector<std::string> TinyDns::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

void TinyDns::serve() {
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
    if (::poll(p, tcpFd_ >= 0 ? 2 : 1, 50) <= 0) continue;
    if (p[0].revents & POLLIN) serveDatagram();
    if (tcpFd_ >= 0 && (p[1].revents & POLLIN)) serveStream();
  }
}

void TinyDns::serveDatagram() {
  uint8_t buf[1500];
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 12) return;
  std::string reply = answer(buf, static_cast<size_t>(n), false);
  if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
}

namespace {

// Reads exactly `len` bytes within two seconds; false when the peer closes or stays silent.
bool readExactly(int fd, uint8_t* out, size_t len) {
  size_t have = 0;
  while (have < len) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    ssize_t n = ::recv(fd, out + have, len - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// One connection at a time: queries framed by a two-byte length, answered the same way, until the client
// closes the connection.
void TinyDns::serveStream() {
  int conn = ::accept(tcpFd_, nullptr, nullptr);
  if (conn < 0) return;
  uint8_t size[2];
  uint8_t buf[65535];
  while (!stop_ && readExactly(conn, size, 2)) {
    const size_t len = get16(size);
    if (len < 12 || !readExactly(conn, buf, len)) break;
    std::string reply = answer(buf, len, true);
    if (reply.empty()) continue;
    std::string framed;
    put16(framed, static_cast<uint16_t>(reply.size()));
    framed += reply;
    if (::send(conn, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) break;
  }
  ::close(conn);
}

std::string TinyDns::answer(const uint8_t* query, size_t len, bool overTcp) {
  auto q = parseQuestion(query, len);
  if (!q) return {};
  {
    std::lock_guard lock(mu_);
    questions_.push_back(q->name + " " + typeName(q->type) + (overTcp ? " tcp" : ""));
  }
  if (mode_ == Mode::Silent) return {};
  auto it = zone_.find(q->name);
  if (it != zone_.end() && it->second.silent) return {};
  const bool truncate = mode_ == Mode::TruncateOverUdp && !overTcp;

  std::vector<std::string> rdata;
  if (it != zone_.end() && (q->type == kTypeA || q->type == kTypeAAAA)) {
    const bool v6 = q->type == kTypeAAAA;
    for (const auto& text : v6 ? it->second.aaaa : it->second.a) {
      uint8_t bytes[16];
      inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes);
      rdata.emplace_back(reinterpret_cast<char*>(bytes), v6 ? 16 : 4);
    }
  }

  std::string out;
  out.append(reinterpret_cast<const char*>(query), 2);  // id
  const uint8_t rd = query[2] & 0x01;
  const uint8_t tc = truncate ? 0x02 : 0;
  if (truncate) rdata.clear();
  out.push_back(static_cast<char>(0x80 | tc | rd));                             // QR, TC, RD as asked
  out.push_back(static_cast<char>(0x80 | (it == zone_.end() ? kNxDomain : 0)));  // RA, rcode
  put16(out, 1);
  put16(out, static_cast<uint16_t>(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  out.append(reinterpret_cast<const char*>(query) + 12, q->end - 12);
  for (const auto& r : rdata) {
    put16(out, 0xc00c);  // the name of the question
    put16(out, q->type);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<uint16_t>(r.size()));
    out += r;
  }
  return out;
}

}  // namespace korvane::loopback
