/*
 * Answers A and AAAA queries from a fixed zone on a thread of its own and records each question it
 * could parse. The constructor binds the sockets and only then starts serve(), which polls them
 * and hands work to serveDatagram or serveStream; both build their replies with answer(). In
 * TruncateOverUdp mode a TCP socket on the same port gives the full answers that UDP withholds.
 * Only questions_ is guarded by mu_; the sockets are set before the thread starts and closed after
 * it has been joined.
 */
#include "support/tiny_dns.hpp"

#include "support/socket_calls.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace korvane::loopback {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kNxDomain = 3;

// DNS numbers are big-endian: the bytes 0x01 0x02 give 0x0102.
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
  // The question starts right after the 12-byte header.
  size_t i = 12;
  while (i < len && msg[i] != 0) {
    size_t n = msg[i];
    // A label holds at most 63 bytes. The test also refuses compression pointers, whose first byte
    // is 0xc0 or more, so the loop only moves forward.
    if (n > 63 || i + 1 + n > len) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    // Names are lowered for the lookup, so zone keys must be lower case without a final dot to
    // match.
    for (size_t k = 0; k < n; ++k) q.name += static_cast<char>(std::tolower(msg[i + 1 + k]));
    i += 1 + n;
  }
  // Five bytes must remain: the zero that ends the name, two of type and two of class. For "a.bc",
  // i is 17 here and the question ends at 22.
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
  // Port 0 lets the system choose the UDP port; over TCP that number may be another test's, so a few
  // choices are tried before giving up.
  const int attempts = port == 0 && mode_ == Mode::TruncateOverUdp ? 20 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (listenOn(host, port)) {
      // The thread starts only once listening has succeeded. If every attempt fails there is no
      // thread, and bindError_ keeps the last reason.
      thread_ = std::thread([this] { serve(); });
      return;
    }
  }
}

bool TinyDns::listenOn(const std::string& host, uint16_t port) {
  // A failed earlier attempt may have left a UDP or TCP socket open.
  closeSockets();
  bindError_.clear();
  fd_ = sockets::open(SOCK_DGRAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    bindError_ = "cannot listen on " + host + ":" + std::to_string(port) + ": " + sockets::lastError();
    return false;
  }
  socklen_t n = sizeof sa;
  // Puts the port the system chose into sa, which the TCP bind below reuses so that both protocols
  // share one number.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &n);
  port_ = ntohs(sa.sin_port);
  if (mode_ != Mode::TruncateOverUdp) return true;
  tcpFd_ = sockets::open(SOCK_STREAM);
  int on = 1;
  ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  if (tcpFd_ < 0 || ::bind(tcpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tcpFd_, 4) != 0) {
    bindError_ = "cannot listen on TCP " + host + ":" + std::to_string(port_) + ": " + sockets::lastError();
    return false;
  }
  return true;
}

void TinyDns::closeSockets() {
  if (fd_ >= 0) sockets::close(fd_);
  if (tcpFd_ >= 0) sockets::close(tcpFd_);
  fd_ = tcpFd_ = -1;
}

TinyDns::~TinyDns() {
  stop_ = true;
  // The thread uses the sockets, so it must end before they are closed. It was never started if
  // listening failed, hence the joinable() test.
  if (thread_.joinable()) thread_.join();
  closeSockets();
}

std::vector<std::string> TinyDns::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

void TinyDns::serve() {
  while (!stop_) {
    pollfd p[2]{};
    p[0].fd = fd_;
    p[1].fd = tcpFd_;
    p[0].events = p[1].events = POLLIN;
    // The 50 ms timeout is what lets an idle loop notice stop_.
    if (sockets::wait(p, tcpFd_ >= 0 ? 2 : 1, 50) <= 0) continue;
    if (p[0].revents & POLLIN) serveDatagram();
    if (tcpFd_ >= 0 && (p[1].revents & POLLIN)) serveStream();
  }
}

void TinyDns::serveDatagram() {
  char buf[1500];
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  // Covers a receive error (-1) as well as a datagram too short for a DNS header, which answer()
  // needs in full.
  if (n < 12) return;
  std::string reply = answer(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), false);
  if (!reply.empty())
    ::sendto(fd_, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
}

namespace {

// Reads exactly `len` bytes within two seconds; false when the peer closes or stays silent.
bool readExactly(int fd, uint8_t* out, size_t len) {
  size_t have = 0;
  while (have < len) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    if (sockets::wait(&p, 1, 2000) <= 0) return false;
    auto n = ::recv(fd, reinterpret_cast<char*>(out) + have, static_cast<int>(len - have), 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// One connection at a time: queries framed by a two-byte length, answered the same way, until the client
// closes the connection.
void TinyDns::serveStream() {
  int conn = sockets::accept(tcpFd_);
  if (conn < 0) return;
  uint8_t size[2];
  // Large enough for any length the two-byte prefix can express.
  uint8_t buf[65535];
  while (!stop_ && readExactly(conn, size, 2)) {
    const size_t len = get16(size);
    if (len < 12 || !readExactly(conn, buf, len)) break;
    std::string reply = answer(buf, len, true);
    // A query left unanswered keeps the connection open, so the client sees silence rather than a
    // close.
    if (reply.empty()) continue;
    std::string framed;
    put16(framed, static_cast<uint16_t>(reply.size()));
    framed += reply;
    auto sent = ::send(conn, framed.data(), static_cast<int>(framed.size()), sockets::kNoSignal);
    if (sent != static_cast<decltype(sent)>(framed.size())) break;
  }
  sockets::close(conn);
}

std::string TinyDns::answer(const uint8_t* query, size_t len, bool overTcp) {
  auto q = parseQuestion(query, len);
  if (!q) return {};
  {
    // Recorded before any silent exit, so a test can see queries that got no reply. The lock is
    // needed because questions() runs on the test's thread.
    std::lock_guard lock(mu_);
    questions_.push_back(q->name + " " + typeName(q->type) + (overTcp ? " tcp" : ""));
  }
  if (mode_ == Mode::Silent) return {};
  auto it = zone_.find(q->name);
  if (it != zone_.end() && it->second.silent) return {};
  const bool truncate = mode_ == Mode::TruncateOverUdp && !overTcp;

  std::vector<std::string> rdata;
  if (it != zone_.end() && (q->type == kTypeA || q->type == kTypeAAAA)) {
    // A known name without records of the asked type gets rcode 0 and no answers; NXDOMAIN is only
    // for names not in the zone.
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
  // A truncated reply carries the TC bit and no records, which sends the client to TCP for the
  // answer.
  if (truncate) rdata.clear();
  // A truncated reply to a query with RD set starts its flags with 0x80 | 0x02 | 0x01 = 0x83.
  out.push_back(static_cast<char>(0x80 | tc | rd));                             // QR, TC, RD as asked
  out.push_back(static_cast<char>(0x80 | (it == zone_.end() ? kNxDomain : 0)));  // RA, rcode
  // The four counts are questions, answers, authority and additional records.
  put16(out, 1);
  put16(out, static_cast<uint16_t>(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  // The question is echoed from the query's own bytes, so it keeps the letter case the client
  // sent.
  out.append(reinterpret_cast<const char*>(query) + 12, q->end - 12);
  for (const auto& r : rdata) {
    // The two top bits mark a compression pointer and the rest is the offset: 0xc000 | 12, where
    // the question's name begins.
    put16(out, 0xc00c);  // the name of the question
    put16(out, q->type);
    put16(out, 1);  // IN
    // The TTL has 32 bits, written as a high half of 0 and a low half of 60.
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<uint16_t>(r.size()));
    out += r;
  }
  return out;
}

}  // namespace korvane::loopback
