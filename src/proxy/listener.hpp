#pragma once
// An in-process listener: the port's sorting tasks hand connections to the HTTP or SOCKS5 server through
// it instead of through a socket. The hand-over has no queue: AddConn waits until the server's Accept takes
// the connection.

#include "core/asio.hpp"
#include "core/error.hpp"
#include "proxy/conn.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>

namespace korvane::proxy {

class Listener {
 public:
  explicit Listener(asio::any_io_executor ex);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits until a server takes the connection. On a closed listener the connection is closed instead, so
  // a sorting task never waits for a server that is gone.
  awaitable<void> AddConn(clientBufferedConnection c);
  // The next handed-over connection; "listener closed" after Close, "maybe channel closed" when Close
  // happens while waiting.
  awaitable<Result<clientBufferedConnection>> Accept();
  // Ends every waiting Accept and AddConn; may be called more than once.
  Status Close();

 private:
  // Held by pointer because a closed channel completes with a default-constructed value.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::unique_ptr<clientBufferedConnection>)>;
  Channel accept_;
  // Never carries a value: closing it ends every AddConn still waiting, which closing accept_ does not.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> closing_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Listener> NewListener(asio::any_io_executor ex);

}  // namespace korvane::proxy
