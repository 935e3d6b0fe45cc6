#include "proxy/http_proxy.hpp"

#include "core/deadline.hpp"
#include "core/http_wire.hpp"
#include "proxy/http_forward.hpp"
#include "proxy/http_messages.hpp"
#include "proxy/http_tunnel.hpp"
#include "proxy/relay.hpp"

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

// Waits for the first byte of the next request on a kept-alive connection: false when the client
// closed, or sent nothing within the port's idle limit.
awaitable<bool> nextRequestBegins(TcpSocket& client, const PortLimits& limits) {
  auto ready = co_await within(limits.keepAliveIdle, waitReadable(client));
  co_return ready && !*ready;
}

}  // namespace

awaitable<void> serveHTTPConn(clientBufferedConnection c, PortContext port) {
  ReadBuffer buffer;
  const std::string early = c.takeBuffered();
  buffer.commit(asio::buffer_copy(buffer.prepare(early.size()), asio::buffer(early)));
  for (;;) {
    if (buffer.size() == 0) {
      bool begins = co_await nextRequestBegins(c.socket(), port.limits);
      if (!begins) co_return;
    }
    RequestParser parser;
    parser.body_limit(boost::none);  // bodies are streamed, never held
    // A head that is not complete in time is dropped without an answer, as a client that left would be.
    auto read = co_await within(port.limits.requestHead,
                                bhttp::async_read_header(c.socket(), buffer, parser, use_nothrow));
    if (!read) co_return;
    auto [ec, n] = *read;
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
