/*
 * Hands connections from AddConn to Accept over two zero-capacity channels: accept_ carries the
 * connection, closing_ wakes blocked senders, and closed_ turns later calls away early.
 */
#include "proxy/listener.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvane::proxy {

Listener::Listener(asio::any_io_executor ex) : accept_(ex, 0), closing_(ex, 0) {}

std::shared_ptr<Listener> NewListener(asio::any_io_executor ex) { return std::make_shared<Listener>(std::move(ex)); }

awaitable<void> Listener::AddConn(clientBufferedConnection c) {
  if (closed_) {
    c.socket().close();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // When Close wins, the send is cancelled and the connection inside it destroyed, which closes it.
  co_await (accept_.async_send(boost::system::error_code{}, std::make_unique<clientBufferedConnection>(std::move(c)),
                               use_nothrow) ||
            closing_.async_receive(use_nothrow));
}

awaitable<Result<clientBufferedConnection>> Listener::Accept() {
  if (closed_) co_return Error("listener closed");
  auto [ec, c] = co_await accept_.async_receive(use_nothrow);
  // A closed channel yields an error and an empty pointer, so both are tested before
  // dereferencing.
  if (ec || !c) co_return Error("maybe channel closed");
  co_return std::move(*c);
}

Status Listener::Close() {
  // The flag is set before the channels close, so new calls turn back; exchange lets one caller
  // through.
  if (!closed_.exchange(true)) {
    accept_.close();
    closing_.close();
  }
  return Status::Ok();
}

}  // namespace korvane::proxy
