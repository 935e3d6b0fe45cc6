#include "proxy/http_client_body.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace korvane::proxy {
namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

ClientBody::ClientBody(TcpSocket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expectContinue,
                       Activity& activity, metrics::PortCounters& counters)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expectContinue_(expectContinue),
      activity_(activity),
      counters_(counters) {}

// The body is parsed here from bytes this coroutine reads itself, rather than through Beast's read
// operation: the HTTP client abandons a body read by cancelling it when the origin answers first, and a
// cancellation that arrives while Beast's operation passes between its steps is lost, which left the read
// waiting for bytes the client will never send. A plain socket read holds its cancellation throughout.
awaitable<Result<size_t>> ClientBody::read(std::span<char> out) {
  if (expectContinue_) {
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue));
    counters_.addToClient(n);
    if (ec) co_return Error::fromCode(ec);
  }
  auto& body = parser_.get().body();
  body.data = out.data();
  body.size = out.size();
  while (!parser_.is_done()) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      counters_.addFromClient(used);
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) co_return Error::fromCode(ec);
      if (size_t got = out.size() - body.size) {
        activity_.moved();
        co_return got;
      }
      if (used > 0 && !ec) continue;
    }
    const size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
    if (room == 0) co_return Error::fromCode(bhttp::make_error_code(bhttp::error::buffer_overflow));
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), use_nothrow);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      parser_.put_eof(ec);
      co_return Error::fromCode(ec ? ec : bhttp::make_error_code(bhttp::error::partial_message));
    }
    if (ec) co_return Error::fromCode(ec);
  }
  co_return size_t{0};
}

}  // namespace korvane::proxy
