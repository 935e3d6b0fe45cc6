#pragma once
// A limit on how long one operation may take, for what a peer owes within a time: a request head, a
// greeting, the next request on a kept-alive connection.

#include "core/asio.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace korvane {

// Runs `op` for at most `limit`; nothing when the limit came first. The operation is cancelled then and
// awaited, so nothing it touches outlives the call. The caller's executor must be a strand.
template <class T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || sleepFor(limit));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace korvane
