#ifdef _WIN32
#include "net/resolver_socket.hpp"

#include <winsock2.h>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/post.hpp>

namespace korvane::net {

// Asio waits on a Windows socket only through a socket object of its own, which ties the socket to its
// completion port for good; handing the socket back (release()) needs Windows 8.1 and fails under wine.
// So the watch waits on a duplicate of c-ares's socket: one socket under two handles, ready together.
// Closing the duplicate ends its waits and leaves c-ares's handle, and the socket, open.
//
// The duplicate is always held as a datagram socket, TCP ones too: Asio then waits for either direction
// with its select reactor, which tells readiness without reading anything, whatever the socket's type.
struct ResolverSocketWatch::Impl {
  asio::any_io_executor executor;
  asio::generic::datagram_protocol::socket duplicate;
};

ResolverSocketWatch::ResolverSocketWatch(const asio::any_io_executor& executor, ares_socket_t socket)
    : impl_(std::make_unique<Impl>(Impl{executor, asio::generic::datagram_protocol::socket(executor)})) {
  // A socket that cannot be watched is never waited on: its waits fail at once and c-ares runs into its
  // own time-out for the query.
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &info) != 0) return;
  SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
  if (copy == INVALID_SOCKET) return;
  boost::system::error_code ec;
  impl_->duplicate.assign(asio::generic::datagram_protocol(info.iAddressFamily, info.iProtocol), copy, ec);
  if (ec) closesocket(copy);
}

ResolverSocketWatch::~ResolverSocketWatch() { release(); }

void ResolverSocketWatch::wait(Readiness readiness, WaitHandler handler) {
  if (!impl_->duplicate.is_open()) {
    // As a wait on a closed socket fails: from the event loop, never inside this call.
    asio::post(impl_->executor, [h = std::move(handler)]() mutable { std::move(h)(asio::error::bad_descriptor); });
    return;
  }
  const auto type = readiness == Readiness::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  impl_->duplicate.async_wait(type, std::move(handler));
}

void ResolverSocketWatch::release() {
  // Ends the pending waits with operation_aborted; c-ares's own handle stays open until c-ares closes it.
  boost::system::error_code ec;
  impl_->duplicate.close(ec);
}

}  // namespace korvane::net
#endif
