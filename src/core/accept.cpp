/*
 * Takes clients off a listening socket one per call, waiting out shortages of descriptors or
 * memory instead of returning them. Client options are set in two steps: prepareForClients covers
 * the listener, and acceptConnection finishes each new socket before handing it over.
 */
#include "core/accept.hpp"

#include "core/log.hpp"
#include "core/tcp_keep_alive.hpp"

#include <algorithm>

namespace korvane {

void prepareForClients(TcpAcceptor& acceptor) { setClientOptionsOnListener(acceptor.native_handle()); }

bool isResourceShortage(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == std::errc::too_many_files_open_in_system;
}

awaitable<Result<TcpSocket>> acceptConnection(TcpAcceptor& acceptor, asio::any_io_executor socketExecutor,
                                              std::string_view name) {
  auto pause = kFirstAcceptPause;
  for (;;) {
    TcpSocket socket(socketExecutor);
    auto [ec] = co_await acceptor.async_accept(socket);
    if (!ec) {
      setClientOptionsOnAccepted(socket.native_handle());
      co_return std::move(socket);
    }
    // A client that gave up while it waited in the listen queue leaves nothing to serve.
    if (ec == asio::error::connection_aborted) continue;
    if (!isResourceShortage(ec)) co_return Error::fromCode(ec);
    // The pause holds its first value only until the first doubling, so one call logs a shortage
    // once.
    if (pause == kFirstAcceptPause) log::Println(name, "accepting paused", "error", causeText(ec));
    co_await sleepFor(pause);
    // Runs 10, 20, 40 and so on to 640 ms, then stays at 1000.
    pause = std::min(pause * 2, kLongestAcceptPause);
  }
}

}  // namespace korvane
