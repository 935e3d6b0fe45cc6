#pragma once
// The few socket calls where Winsock differs from POSIX, for the blocking fixtures of loopback tests. A
// Winsock handle is kept as an int: the handles a test opens are small numbers.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>

namespace korvane::loopback::sockets {

#ifdef _WIN32
inline constexpr int kNoSignal = 0;
inline constexpr int kShutdownSend = SD_SEND;
#else
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutdownSend = SHUT_WR;
#endif

// An IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM), not inherited by child processes; -1 on failure.
int open(int type);
int accept(int fd);
void close(int fd);
// poll() over `count` sockets.
int wait(pollfd* p, int count, int milliseconds);
// The last call was cut short by a signal and may be made again.
bool interrupted();
// Why the last call failed, as the system says it.
std::string lastError();
// Ports below 1024 may be bound: by root on Linux, by anyone on Windows.
bool mayBindLowPorts();

}  // namespace korvane::loopback::sockets
