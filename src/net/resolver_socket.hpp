#pragma once
// The operating-system side of driving c-ares from the event loop: waiting until one of the resolver's
// sockets can be read or written. c-ares opens, reads, writes and closes its sockets itself; a watch only
// borrows the socket to wait on it and must be released before c-ares closes it (resolver_socket_posix.cpp,
// resolver_socket_windows.cpp).

#include "core/asio.hpp"

#include <ares.h>
#include <boost/asio/any_completion_handler.hpp>

#include <memory>

namespace korvane::net {

class ResolverSocketWatch {
 public:
  using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;
  enum class Readiness { Read, Write };

  // Borrows `socket` for waits that complete on `executor`.
  ResolverSocketWatch(const asio::any_io_executor& executor, ares_socket_t socket);
  // Releases the socket; c-ares still owns it.
  ~ResolverSocketWatch();
  ResolverSocketWatch(const ResolverSocketWatch&) = delete;
  ResolverSocketWatch& operator=(const ResolverSocketWatch&) = delete;

  // Completes once the socket can be read (written), or with operation_aborted after release().
  void wait(Readiness readiness, WaitHandler handler);
  // Gives the socket back and ends the waits still pending; later calls do nothing.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::net
