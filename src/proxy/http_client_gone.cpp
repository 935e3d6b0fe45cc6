/*
 * Ends on a failed readability wait; otherwise sleeps on a timer that never expires, until
 * cancelled.
 */
#include "proxy/http_client_gone.hpp"

#include "proxy/relay.hpp"

namespace korvane::proxy {

awaitable<void> clientGone(TcpSocket& client) {
  auto ec = co_await waitReadable(client);
  if (ec) co_return;
  Timer never(co_await asio::this_coro::executor, Timer::time_point::max());
  co_await never.async_wait();
}

}  // namespace korvane::proxy
