/*
 * Wraps the socket calls for blocking fixtures in one set of functions, with a Winsock or a POSIX
 * body chosen by _WIN32.
 */
#include "support/socket_calls.hpp"

#include <cerrno>
#include <cstring>

namespace korvane::loopback::sockets {

#ifdef _WIN32
int open(int type) {
  // An io_context starts Winsock, but a test may open a blocking socket before it makes one.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  // The static above runs WSAStartup once, and its failure makes every call return -1.
  // INVALID_SOCKET also becomes -1 as an int.
  return started ? static_cast<int>(::socket(AF_INET, type, 0)) : -1;
}
int accept(int fd) { return static_cast<int>(::accept(static_cast<SOCKET>(fd), nullptr, nullptr)); }
void close(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int wait(pollfd* p, int count, int milliseconds) { return ::WSAPoll(p, static_cast<ULONG>(count), milliseconds); }
bool interrupted() { return false; }
std::string lastError() { return "Winsock error " + std::to_string(WSAGetLastError()); }
bool mayBindLowPorts() { return true; }
#else
int open(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
// accept4 sets close-on-exec together with the accept, leaving no gap in which a fork could
// inherit the descriptor.
int accept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
void close(int fd) { ::close(fd); }
int wait(pollfd* p, int count, int milliseconds) { return ::poll(p, static_cast<nfds_t>(count), milliseconds); }
bool interrupted() { return errno == EINTR; }
// Call it straight after the failure, before another call changes errno.
std::string lastError() { return std::strerror(errno); }
bool mayBindLowPorts() { return ::geteuid() == 0; }
#endif

}  // namespace korvane::loopback::sockets
