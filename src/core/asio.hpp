#pragma once
// Common Asio vocabulary. Every asynchronous call in the project returns its error as a value: the
// default token of the socket and timer types below is as_tuple(use_awaitable), so nothing throws
// out of a coroutine on a network error.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string_view>

namespace korvane {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using TcpSocket = decltype(use_nothrow)::as_default_on_t<tcp::socket>;
using TcpAcceptor = decltype(use_nothrow)::as_default_on_t<tcp::acceptor>;
using UdpSocket = decltype(use_nothrow)::as_default_on_t<udp::socket>;
using Timer = decltype(use_nothrow)::as_default_on_t<asio::steady_timer>;

// Suspends the calling coroutine for `d` without blocking its thread.
awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

// Completion handler for co_spawn: a task that ends by an exception is logged once under `what`.
struct LogFailure {
  std::string_view what;
  void operator()(std::exception_ptr e) const;
};

}  // namespace korvane
