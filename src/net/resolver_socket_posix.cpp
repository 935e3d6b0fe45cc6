#ifndef _WIN32
#include "net/resolver_socket.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

namespace korvane::net {

struct ResolverSocketWatch::Impl {
  asio::posix::stream_descriptor descriptor;
  bool released = false;
};

ResolverSocketWatch::ResolverSocketWatch(const asio::any_io_executor& executor, ares_socket_t socket)
    : impl_(std::make_unique<Impl>(Impl{asio::posix::stream_descriptor(executor), false})) {
  boost::system::error_code ec;
  impl_->descriptor.assign(socket, ec);
  // A socket the reactor refuses is never waited on: its waits fail at once and c-ares runs into its
  // own time-out for the query.
  if (ec) impl_->released = true;
}

ResolverSocketWatch::~ResolverSocketWatch() { release(); }

void ResolverSocketWatch::wait(Readiness readiness, WaitHandler handler) {
  using Wait = asio::posix::descriptor_base::wait_type;
  const Wait type = readiness == Readiness::Read ? Wait::wait_read : Wait::wait_write;
  impl_->descriptor.async_wait(type, std::move(handler));
}

void ResolverSocketWatch::release() {
  if (impl_->released) return;
  impl_->released = true;
  // Ends the pending waits with operation_aborted and leaves the descriptor open for c-ares to close.
  impl_->descriptor.release();
}

}  // namespace korvane::net
#endif
