#ifdef _WIN32
#include "proxy/relay_splice.hpp"

namespace korvane::proxy {

// Windows has no call that moves bytes between two sockets; the relay copies every burst itself.
awaitable<boost::system::error_code> spliceWhatIsThere(TcpSocket&, TcpSocket&, Activity&,
                                                       const std::function<void(size_t)>&) {
  co_return asio::error::operation_not_supported;
}

size_t relayPipesLeased() { return 0; }

}  // namespace korvane::proxy
#endif
