/*
 * Runs the client tests' requests and supplies what they send and where they connect. A fetch
 * blocks the test thread while a coroutine on the fixture's loop sends the request and reads the
 * whole body, so a test sees either a complete answer or the first error. The dial functions turn
 * an address into a loopback connection, and PiecesReader feeds a streamed request body.
 */
#include "client_fixture.hpp"

#include <boost/asio/ip/address.hpp>

namespace korvane::http {

namespace {

awaitable<Result<TcpSocket>> connectTo(tcp::endpoint ep) {
  TcpSocket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(ep);
  if (ec) co_return Error::fromCode(ec);
  co_return std::move(socket);
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:443" gives "::1" and
// 443. The address must end in a port.
std::pair<std::string, uint16_t> split(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return {host, static_cast<uint16_t>(std::stoul(address.substr(colon + 1)))};
}

}  // namespace

DialFunc dialAllTo(uint16_t port) {
  return [port](std::string, std::string) { return connectTo({asio::ip::make_address("127.0.0.1"), port}); };
}

DialFunc dialNamesTo(uint16_t port) {
  return [port](std::string, std::string address) {
    auto [host, p] = split(address);
    boost::system::error_code ec;
    // A failed parse is what marks the host as a name; only then is the port in the address
    // dropped for `port`.
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) return connectTo({literal, p});
    return connectTo({asio::ip::make_address("127.0.0.1"), port});
  };
}

awaitable<Result<size_t>> PiecesReader::read(std::span<char> buf) {
  // A loop, not an if, so that an empty piece is skipped rather than returned as a count of 0,
  // which means the end of the body.
  while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
    ++piece_;
    offset_ = 0;
    if (piece_ < pieces_.size()) {
      if (auto st = co_await beforePiece(piece_); !st) co_return st.error();
    }
  }
  if (piece_ == pieces_.size()) co_return size_t{0};
  const std::string& p = pieces_[piece_];
  size_t n = std::min(buf.size(), p.size() - offset_);
  std::copy_n(p.data() + offset_, n, buf.data());
  offset_ += n;
  co_return n;
}

Result<ClientTest::Fetched> ClientTest::fetch(Client& client, Request request) {
  // The closure holds references and must outlive the coroutine; it does, because run returns only
  // with the result.
  return io.run([&]() -> awaitable<Result<Fetched>> {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return response.error();
    auto body = co_await (*response)->readAll();
    if (!body) co_return body.error();
    co_return Fetched{(*response)->status, (*response)->headers, std::move(*body)};
  }());
}

Result<ClientTest::Fetched> ClientTest::fetch(Client& client, std::string url) {
  return fetch(client, Get(std::move(url)));
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

}  // namespace korvane::http
