#pragma once
// Accepting connections on a listening socket that a process short of descriptors would otherwise spin
// on. The proxy ports and the API server accept through here.

#include "core/asio.hpp"
#include "core/error.hpp"

#include <chrono>
#include <string_view>

namespace korvane {

// The first and the longest pause of an accept loop that has run out of descriptors.
inline constexpr std::chrono::milliseconds kFirstAcceptPause{10};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Readies an open listening socket for acceptConnection; call it before the first client can connect.
// Accepted clients get TCP keep-alive, so a vanished one is noticed, and Nagle's algorithm off: answers go
// out in more than one write (a head, then a body), and with Nagle on the second waits for the client's
// delayed acknowledgement of the first, about 40 ms on every keep-alive request.
void prepareForClients(TcpAcceptor& acceptor);

// The next connection on `acceptor` (readied by prepareForClients), its socket on `socketExecutor`. When the process or the system has no descriptor or buffer left for it (EMFILE,
// ENFILE, ENOBUFS, ENOMEM), the connection stays in the listen queue and accepting pauses,
// kFirstAcceptPause at first and twice as long each time up to kLongestAcceptPause, so a full
// descriptor table costs no CPU and the queue is served again within a pause once descriptors are free.
// One line under `name` is logged for each such episode. A connection aborted in the queue is skipped;
// any other failure is returned.
awaitable<Result<TcpSocket>> acceptConnection(TcpAcceptor& acceptor, asio::any_io_executor socketExecutor,
                                              std::string_view name);

// Whether an accept failed for lack of descriptors or memory: a condition that passes.
bool isResourceShortage(const boost::system::error_code& ec);

}  // namespace korvane
