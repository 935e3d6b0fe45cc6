#pragma once
// Work whose CPU time grows with what a peer sent (decoding a request body of many megabytes) runs
// on a thread of its own instead of the event loop's, so every other connection is served meanwhile.
// One thread: such work waits its turn rather than taking the cores from the loop, and only one piece
// of it holds its working memory at a time.

#include "core/asio.hpp"

#include <boost/asio/thread_pool.hpp>

#include <type_traits>

namespace korvane {

// The process-wide thread for such work, started on first use.
asio::thread_pool& offLoopThread();

// Runs `work()` on that thread; the calling coroutine resumes on its own executor with the result.
// `work` may refer to the caller's frame: the caller is suspended until it has returned.
template <class Work>
awaitable<std::invoke_result_t<Work&>> runOffLoop(Work work) {
  using Value = std::invoke_result_t<Work&>;
  co_return co_await asio::co_spawn(
      offLoopThread(), [&work]() -> awaitable<Value> { co_return work(); }, asio::use_awaitable);
}

}  // namespace korvane
