/*
 * Keeps one mutex per device ID, made on first request and kept in the map afterwards; a gate
 * counts as closed while its mutex is held.
 */
#include "net/rotation_gate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvane::net {

std::shared_ptr<AsyncMutex> RotationGates::gateOf(int32_t deviceID) {
  std::lock_guard lock(mu_);
  auto& gate = gates_[deviceID];
  if (!gate) gate = std::make_shared<AsyncMutex>();
  return gate;
}

awaitable<RotationGates::Closed> RotationGates::close(int32_t deviceID) {
  auto gate = gateOf(deviceID);
  co_await gate->lock();
  co_return Closed(std::move(gate));
}

awaitable<void> RotationGates::waitOpen(int32_t deviceID, std::chrono::steady_clock::duration limit) {
  auto gate = gateOf(deviceID);
  if (gate->try_lock()) {
    gate->unlock();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // Index 0 means the lock came before the limit; it is given up at once, or the next waiter would
  // stay blocked.
  auto opened = co_await (gate->lock() || sleepFor(limit));
  if (opened.index() == 0) gate->unlock();
}

RotationGates& GetRotationGates() {
  static RotationGates gates;
  return gates;
}

}  // namespace korvane::net
