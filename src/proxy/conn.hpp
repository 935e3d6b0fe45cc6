#pragma once
// An accepted client connection that reads through a buffer. The sorting task peeks at the first bytes,
// which stay in the buffer; whoever serves the connection then reads the buffered bytes before the socket,
// so nothing the client sent is lost and nothing is read twice.

#include "core/asio.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::proxy {

class clientBufferedConnection {
 public:
  // `buffered`: bytes already read from `socket`, delivered before anything the socket still holds.
  clientBufferedConnection(TcpSocket socket, std::string buffered = {});

  // Writing, closing and the addresses are the socket's own; reads go through the methods below.
  TcpSocket& socket() { return socket_; }

  // Waits until at least `n` bytes are buffered, consuming none; a read may buffer more than `n`. Fails
  // with the socket's error when the connection ends or fails first, and with "i/o timeout" when the
  // bytes are not there within `limit`.
  awaitable<Status> Peek(size_t n, std::chrono::steady_clock::duration limit);
  // The bytes read from the socket and not consumed yet.
  std::string_view buffered() const { return std::string_view(buffer_).substr(consumed_); }

  // Fills `out`, buffered bytes first; false when the connection ends or fails first, or `due` passes.
  awaitable<bool> readExact(std::span<uint8_t> out, std::optional<std::chrono::steady_clock::time_point> due);
  // Hands the buffered bytes to a reader that keeps a buffer of its own; none are left here.
  std::string takeBuffered();

 private:
  TcpSocket socket_;
  std::string buffer_;
  size_t consumed_ = 0;
};

}  // namespace korvane::proxy
