#pragma once
// While a modem redials for a new public address, its link is down for a while: a connection dialled
// through it then fails, and the client sees an error for a request it could have made a few seconds
// later. A rotation closes its adapter's gate for its whole run; a new outbound connection through that
// adapter waits for the gate to open, for a bounded time, and then dials as usual. Adapters whose modems
// are not rotating have no closed gate and are never held up.

#include "core/async_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace korvane::net {

class RotationGates {
 public:
  // The gate stays closed for the guard's life.
  class Closed {
   public:
    explicit Closed(std::shared_ptr<AsyncMutex> gate) : gate_(std::move(gate)) {}
    Closed(Closed&&) = default;
    Closed& operator=(Closed&&) = delete;
    ~Closed() {
      if (gate_) gate_->unlock();
    }

   private:
    std::shared_ptr<AsyncMutex> gate_;
  };

  // Closes the adapter's gate; waits first if another guard holds it.
  awaitable<Closed> close(int32_t deviceID);

  // Returns at once while the adapter's gate is open; else once it opens or `limit` has passed,
  // whichever comes first.
  awaitable<void> waitOpen(int32_t deviceID, std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<AsyncMutex> gateOf(int32_t deviceID);

  std::mutex mu_;  // guards the map only; never held while waiting
  std::map<int32_t, std::shared_ptr<AsyncMutex>> gates_;
};

// The process's gates: the proxy's dials wait on them, rotations close them.
RotationGates& GetRotationGates();

}  // namespace korvane::net
