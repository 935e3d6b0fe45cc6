#pragma once
// One run of an operation shared by every caller that asks while it runs: a modem asked for its name
// by ten listings at once answers one query, and a modem under detection is probed once however many
// callers want its driver. Nothing outlives the run: a caller that arrives after it ended starts the next.
//
// The run is a task of its own, apart from the callers: a caller that stops waiting (its own limit
// passed, or it was cancelled) leaves the run going, and the others still get its outcome.

#include "core/async_mutex.hpp"
#include "core/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane {

template <class T>
class SharedCall {
 public:
  using Operation = std::function<awaitable<Result<T>>()>;

  SharedCall() : state_(std::make_shared<State>()) {}
  SharedCall(const SharedCall&) = delete;
  SharedCall& operator=(const SharedCall&) = delete;

  // The outcome of the run in progress, or of a new run of `operation` when none is. The operation and
  // whatever it refers to must stay alive until it ends.
  awaitable<Result<T>> join(Operation operation) {
    auto outcome = co_await join(std::move(operation), std::nullopt);
    co_return std::move(*outcome);
  }

  // The same, waiting at most `wait`: nothing when the run has not ended by then (it goes on, and its
  // outcome is for whoever waits for it).
  awaitable<std::optional<Result<T>>> join(Operation operation, std::optional<std::chrono::steady_clock::duration> wait) {
    std::shared_ptr<Run> run = joinOrStart(std::move(operation), co_await asio::this_coro::executor);
    if (!wait) {
      co_await run->awaitEnd();
      co_return run->outcome();
    }
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (run->awaitEnd() || sleepFor(*wait));
    if (ended.index() == 1) co_return std::nullopt;
    co_return run->outcome();
  }

  // Whether a run is in progress now.
  bool running() const {
    std::lock_guard lock(state_->mu);
    return state_->current != nullptr;
  }

 private:
  // One run: `done` is held by its task from the start until the outcome is in, so waiting for the end
  // is passing through the lock.
  struct Run {
    AsyncMutex done;
    std::mutex mu;
    std::optional<Result<T>> result;

    awaitable<void> awaitEnd() {
      co_await done.lock();
      done.unlock();
    }
    Result<T> outcome() {
      std::lock_guard lock(mu);
      return *result;
    }
  };

  struct State {
    mutable std::mutex mu;
    std::shared_ptr<Run> current;  // the run in progress, if any
  };

  std::shared_ptr<Run> joinOrStart(Operation operation, const asio::any_io_executor& executor) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(state_->mu);
      if (state_->current) return state_->current;
      run = std::make_shared<Run>();
      run->done.try_lock();  // free: nobody else knows the run yet
      state_->current = run;
    }
    // Its own strand and no cancellation slot: no caller's end reaches it.
    asio::co_spawn(asio::make_strand(executor), execute(state_, run, std::move(operation)), asio::detached);
    return run;
  }

  static awaitable<void> execute(std::shared_ptr<State> state, std::shared_ptr<Run> run, Operation operation) {
    Result<T> outcome = Error("operation ended without an outcome");
    try {
      outcome = co_await operation();
    } catch (const std::exception& e) {
      outcome = Error(std::string("operation failed: ") + e.what());
    }
    {
      std::lock_guard lock(run->mu);
      run->result = std::move(outcome);
    }
    {
      std::lock_guard lock(state->mu);
      if (state->current == run) state->current.reset();
    }
    run->done.unlock();
  }

  std::shared_ptr<State> state_;
};

}  // namespace korvane
