#include "proxy/http_client_body.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace korvane::proxy {

ClientBody::ClientBody(TcpSocket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expectContinue,
                       Activity& activity, metrics::PortCounters& counters)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expectContinue_(expectContinue),
      activity_(activity),
      counters_(counters) {}

awaitable<Result<size_t>> ClientBody::read(std::span<char> out) {
  if (expectContinue_) {
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue));
    counters_.addToClient(n);
    if (ec) co_return Error::fromCode(ec);
  }
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, use_nothrow);
    counters_.addFromClient(n);
    if (ec && ec != bhttp::error::need_buffer) co_return Error::fromCode(ec);
    if (size_t got = out.size() - body.size) {
      activity_.moved();
      co_return got;
    }
  }
  co_return size_t{0};
}

}  // namespace korvane::proxy
