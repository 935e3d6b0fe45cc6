#include "proxy/http_proxy.hpp"

#include "core/http_wire.hpp"
#include "proxy/http_forward.hpp"
#include "proxy/http_messages.hpp"
#include "proxy/http_tunnel.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace korvane::proxy {

namespace {

// A request that could not be read: a client that left is let go; a malformed one gets the usual answer
// before the connection closes.
awaitable<void> answerUnreadable(TcpSocket& client, boost::system::error_code ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) co_return;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) co_return;
  const Refusal refusal = isTooLarge(ec) ? Refusal::HeaderFieldsTooLarge : Refusal::BadRequest;
  co_await writeRefusal(client, refusal);
}

}  // namespace

awaitable<void> serveHTTPConn(clientBufferedConnection c, PortContext port) {
  ReadBuffer buffer;
  const std::string early = c.takeBuffered();
  buffer.commit(asio::buffer_copy(buffer.prepare(early.size()), asio::buffer(early)));
  for (;;) {
    RequestParser parser;
    parser.body_limit(boost::none);  // bodies are streamed, never held
    auto [ec, n] = co_await bhttp::async_read_header(c.socket(), buffer, parser, use_nothrow);
    if (ec) {
      co_await answerUnreadable(c.socket(), ec);
      co_return;
    }
    bool next = false;
    if (parser.get().method() == bhttp::verb::connect) {
      next = co_await handleTunneling(c.socket(), buffer, parser.get(), port);
    } else {
      next = co_await handleHTTP(c.socket(), buffer, parser, port);
    }
    if (!next) co_return;
  }
}

}  // namespace korvane::proxy
