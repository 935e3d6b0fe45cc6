/*
 * Opens a blocking TCP connection, writes request text to it unchanged and parses one HTTP answer
 * per read with Beast. Bytes that arrive beyond the parsed answer stay in the connection's buffer,
 * so the checks for a closed connection and for an arrived answer look there before they ask the
 * socket. A failed connect or send is recorded as a test failure but does not end the test. The
 * count of unread bytes comes from the kernel: the client's send queue plus the server socket's
 * receive queue.
 */
#include "client.hpp"

#include "core/asio.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

namespace korvane::api::test {

namespace http = boost::beast::http;

// Header names compare without regard to case, so a test finds "Content-Type" however the server
// spells it.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (boost::algorithm::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct Connection::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buffer;
};

Connection::Connection(const std::string& host, uint16_t port) : impl_(new Impl) {
  boost::system::error_code ec;
  impl_->sock.connect({asio::ip::make_address(host), port}, ec);
  EXPECT_FALSE(ec) << "connect " << host << " " << port << ": " << ec.message();
  // Bounds closedByPeer(); ctest's time-out bounds everything else.
  timeval limit{10, 0};
  ::setsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Connection::~Connection() { delete impl_; }

void Connection::send(const std::string& raw) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
}

Reply Connection::read() {
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 64 MiB, in place of Beast's own default limit; a longer body makes the read fail
  // and so gives status 0.
  parser.body_limit(64u << 20);
  boost::system::error_code ec;
  http::read(impl_->sock, impl_->buffer, parser, ec);
  Reply reply;
  if (ec) return reply;
  auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = res.body();
  return reply;
}

bool Connection::closedByPeer() {
  // Buffered bytes are part of an answer nobody has read yet, so the end of the stream is not
  // reached.
  if (impl_->buffer.size() != 0) return false;
  // recv(2) itself, so the receive time-out holds (Asio's blocking reads wait without one).
  char byte;
  // recv gives 0 only at an orderly end of stream. A time-out or a reset gives -1, and a byte that
  // does arrive gives 1 and is consumed, so a test should read its answers first.
  return ::recv(impl_->sock.native_handle(), &byte, 1, 0) == 0;
}

bool Connection::answerArrived() {
  pollfd p{impl_->sock.native_handle(), POLLIN, 0};
  return impl_->buffer.size() != 0 || ::poll(&p, 1, 0) > 0;
}

namespace {

// The receive queue of the socket from local port `local` to remote port `remote`, from
// /proc/net/tcp or tcp6; nothing when there is no such socket.
std::optional<size_t> receiveQueue(uint16_t local, uint16_t remote) {
  char wanted[32];
  // The tables print ports as four upper-case hex digits, so 8080 is sought as ":1F90" at the end
  // of the address field.
  std::snprintf(wanted, sizeof wanted, ":%04X", local);
  const std::string localPort = wanted;
  std::snprintf(wanted, sizeof wanted, ":%04X", remote);
  const std::string remotePort = wanted;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state, queues;
      fields >> slot >> localAddress >> remoteAddress >> state >> queues;
      if (!localAddress.ends_with(localPort) || !remoteAddress.ends_with(remotePort)) continue;
      // The field holds the send and receive queues in hex, parted by a colon: "00000000:0000000A"
      // gives 10.
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

}  // namespace

size_t Connection::unreadByServer() {
  int unsent = 0;
  ::ioctl(impl_->sock.native_handle(), SIOCOUTQ, &unsent);
  // The server's local port is this socket's remote one, hence the swap. The send queue is read
  // first: bytes that move across in between are then still counted here, while the reverse order
  // could miss them on both sides.
  auto serverQueue = receiveQueue(impl_->sock.remote_endpoint().port(), impl_->sock.local_endpoint().port());
  EXPECT_TRUE(serverQueue.has_value()) << "no server socket in /proc/net";
  return static_cast<size_t>(unsent) + serverQueue.value_or(0);
}

Reply roundTrip(uint16_t port, const std::string& raw) {
  Connection c("127.0.0.1", port);
  c.send(raw);
  return c.read();
}

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  // A POST states its length even when the body is empty, as "Content-Length: 0"; a GET without a
  // body has no such line.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace korvane::api::test
