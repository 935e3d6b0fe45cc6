#pragma once
// The stub resolver for source-bound dialing: asks one given DNS server, never the system's name
// service (no hosts file, no search domains). Lookups to one server share a c-ares channel of the caller's
// event loop, kept while the loop runs; each lookup is still a question of its own to that server (nothing
// is cached), and is cancelled with the awaiting coroutine.

#include "core/asio.hpp"
#include "core/error.hpp"

#include <string>
#include <vector>

namespace korvane::net {

// The A and AAAA answers for `hostname` as address texts, in the resolver's order. `server` is
// "address:port" ("[address]:port" for IPv6). With `interfaceName`, every socket of the lookup is tied
// to that interface: a modem's DNS at a gateway address other modems share is asked through its own
// adapter (where this machine refuses the binding, the routing table decides). Errors read "lookup
// <hostname> on <server>: <cause>".
awaitable<Result<std::vector<std::string>>> lookupHost(std::string server, std::string hostname,
                                                       std::string interfaceName = {});

}  // namespace korvane::net
