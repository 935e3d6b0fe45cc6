#pragma once
// Moving a relay's bytes inside the kernel, where the platform can (relay_splice_linux.cpp: splice(2)
// through a pipe; relay_splice_windows.cpp: no such path, every burst goes through a buffer).

#include "core/asio.hpp"
#include "proxy/activity.hpp"

#include <cstddef>
#include <functional>

namespace korvane::proxy {

// Passes on what `from` has to `to` until a read would block (asio::error::would_block), `from` ends
// (asio::error::eof) or either side fails, like a copy through a buffer but without the bytes entering
// the process. Every read marks `activity`; `passedOn` gets the size of every piece `to` took.
// asio::error::operation_not_supported, with nothing moved, where the platform has no such path or no
// pipe is to be had: the caller copies through a buffer then. Both sockets must be in non-blocking mode.
// A pipe is held only during the burst, so a direction that waits for more holds none.
// Whether this platform has such a path at all; where it has none the relay copies without asking.
#ifdef _WIN32
inline constexpr bool kRelaySplices = false;
#else
inline constexpr bool kRelaySplices = true;
#endif

awaitable<boost::system::error_code> spliceWhatIsThere(TcpSocket& from, TcpSocket& to, Activity& activity,
                                                       const std::function<void(size_t)>& passedOn);

// Pipes taken for bursts and not yet given back, on all threads.
size_t relayPipesLeased();

}  // namespace korvane::proxy
