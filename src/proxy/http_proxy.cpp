#include "proxy/http_proxy.hpp"

#include "core/deadline.hpp"
#include "core/http_wire.hpp"
#include "proxy/http_forward.hpp"
#include "proxy/http_messages.hpp"
#include "proxy/http_response.hpp"
#include "proxy/http_tunnel.hpp"
#include "proxy/login_failures.hpp"
#include "proxy/proxy_authorization.hpp"
#include "proxy/relay.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>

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

std::optional<std::string_view> proxyAuthorization(const IncomingRequest& req) {
  auto it = req.find(bhttp::field::proxy_authorization);
  if (it == req.end()) return std::nullopt;
  return it->value();
}

// When the port has users, a request passes only with a user's Basic credentials; any other gets 407 with
// the challenge. A request whose body is still unread would leave that body where the next request head
// is expected, so its connection closes after the answer. Credentials that are there but wrong count as
// a failed login; a request without any is the usual first try of a client that logs in when asked.
// Credentials the port checked are its own: they never go on to an origin. A port without users passes
// the header on as it came.
// Nothing when the request may go on; else whether the connection can carry the next request.
awaitable<std::optional<bool>> refuseWithoutLogin(TcpSocket& client, RequestParser& parser, const PortContext& port) {
  auto& req = parser.get();
  const std::shared_ptr<const PortAccess> access = port.currentAccess();
  const UserList& users = access->users;
  LoginCheck login = checkProxyAuthorization(users, proxyAuthorization(req));
  if (login == LoginCheck::Passed) {
    if (!users.empty()) req.erase(bhttp::field::proxy_authorization);
    co_return std::nullopt;
  }
  if (login == LoginCheck::Wrong) {
    port.counters->countAuthFailure();
    boost::system::error_code ec;
    auto remote = client.remote_endpoint(ec);
    if (!ec) FailedLogins().note(port.number, Address::fromAsio(remote.address()), "http");
  }
  co_return co_await writeProxyAuthenticationRequired(client, req.version(), req.keep_alive() && parser.is_done(),
                                                      *port.counters);
}

// Waits for the first byte of the next request on a kept-alive connection: false when the client
// closed, or sent nothing within the port's idle limit.
awaitable<bool> nextRequestBegins(TcpSocket& client, const PortLimits& limits) {
  char probe = 0;
  auto ready = co_await operationWithin(limits.keepAliveIdle,
                                        [&](auto token) { return peekReadable(client, probe, token); });
  co_return ready && !std::get<0>(*ready);
}

}  // namespace

awaitable<void> serveHTTPConn(clientBufferedConnection c, PortContext port) {
  // The connection is counted under the kind of its first request.
  std::optional<metrics::OpenConnection> counted;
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
    auto read = co_await operationWithin(port.limits.requestHead, [&](auto token) {
      return bhttp::async_read_header(c.socket(), buffer, parser, token);
    });
    if (!read) co_return;
    auto [ec, n] = *read;
    port.counters->addFromClient(n);
    if (ec) {
      co_await answerUnreadable(c.socket(), ec);
      co_return;
    }
    const bool isConnect = parser.get().method() == bhttp::verb::connect;
    if (!counted) counted.emplace(*port.counters, isConnect ? metrics::Protocol::Connect : metrics::Protocol::HTTP);
    if (auto refused = co_await refuseWithoutLogin(c.socket(), parser, port)) {
      if (!*refused) co_return;
      continue;
    }
    bool next = false;
    if (isConnect) {
      next = co_await handleTunneling(c.socket(), buffer, parser.get(), port);
    } else {
      next = co_await handleHTTP(c.socket(), buffer, parser, port);
    }
    if (!next) co_return;
  }
}

}  // namespace korvane::proxy
