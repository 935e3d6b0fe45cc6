#pragma once
// A limit on how long one operation may take, for what a peer owes within a time: a request head, a
// greeting, the next request on a kept-alive connection.

#include "core/asio.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane {

namespace detail {

template <class A>
struct AwaitedValue;
template <class T, class E>
struct AwaitedValue<asio::awaitable<T, E>> {
  using type = T;
};

using LimitedToken = asio::cancellation_slot_binder<std::decay_t<decltype(use_nothrow)>, asio::cancellation_slot>;

template <class Start>
using LimitedResult = typename AwaitedValue<std::invoke_result_t<Start&, LimitedToken>>::type;

// What the limit's timer shares with the operation it may cancel: the timer's handler can still be due
// when the operation has ended and the caller's frame is gone.
struct LimitSignal {
  asio::cancellation_signal cancel;
  bool armed = true;
  bool fired = false;
};

}  // namespace detail

// Starts one asynchronous operation, `start(token)`, and cancels it when `limit` passes first: nothing
// then. It needs no second task and no parallel group, as racing a sleep with `||` would; those cost
// more than the operation itself on the waits every request and tunnel goes through. A cancellation of
// the calling task reaches the operation as well. The caller's executor must be a strand.
template <class Start>
awaitable<std::optional<detail::LimitedResult<Start>>> operationWithin(std::chrono::steady_clock::duration limit,
                                                                       Start start) {
  auto shared = std::make_shared<detail::LimitSignal>();
  Timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([shared](boost::system::error_code ec) {
    if (ec || !shared->armed) return;
    shared->fired = true;
    shared->cancel.emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) caller.assign([shared](asio::cancellation_type type) { shared->cancel.emit(type); });
  auto result = co_await start(asio::bind_cancellation_slot(shared->cancel.slot(), use_nothrow));
  shared->armed = false;
  if (caller.is_connected()) caller.clear();
  timer.cancel();
  if (shared->fired) co_return std::nullopt;
  co_return std::move(result);
}

// `operationWithin` until `due` when there is one; without, the operation runs with no limit of its own.
template <class Start>
awaitable<std::optional<detail::LimitedResult<Start>>> operationBy(
    std::optional<std::chrono::steady_clock::time_point> due, Start start) {
  if (due) co_return co_await operationWithin(*due - std::chrono::steady_clock::now(), std::move(start));
  co_return co_await start(use_nothrow);
}

}  // namespace korvane
