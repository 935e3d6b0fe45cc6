/*
 * Puts a string buffer and a consumed offset in front of the socket. Peeking appends to the buffer
 * and leaves the offset alone; an exact read copies from the offset, advances it and asks the
 * socket only for the shortfall. Handing the buffer over empties it and resets the offset.
 */
#include "proxy/conn.hpp"

#include "core/deadline.hpp"

#include <boost/asio/read.hpp>

#include <algorithm>
#include <cstring>

namespace korvane::proxy {
namespace {

// One read while peeking takes up to this much; whatever it gets stays buffered.
constexpr size_t kPeekReadSize = 4096;

}  // namespace

clientBufferedConnection::clientBufferedConnection(TcpSocket socket, std::string buffered)
    : socket_(std::move(socket)), buffer_(std::move(buffered)) {}

awaitable<Status> clientBufferedConnection::Peek(size_t n, std::chrono::steady_clock::duration limit) {
  // Fixed once for the whole loop, so bytes trickling in do not extend the limit.
  const auto due = std::chrono::steady_clock::now() + limit;
  Status result;
  while (buffered().size() < n) {
    const size_t have = buffer_.size();
    buffer_.resize(have + kPeekReadSize);
    auto read = co_await operationBy(due, [&](auto token) {
      return socket_.async_read_some(asio::buffer(buffer_.data() + have, kPeekReadSize), token);
    });
    if (!read) {
      // Drops the room added for this read, whose zero bytes would otherwise count as buffered
      // data.
      buffer_.resize(have);
      result = Error("i/o timeout");
      break;
    }
    auto [ec, got] = *read;
    buffer_.resize(have + got);
    if (ec) {
      result = Error::fromCode(ec);
      break;
    }
  }
  // The connection may live for hours as a tunnel; it keeps only what was read, not the read's room.
  buffer_.shrink_to_fit();
  co_return result;
}

awaitable<bool> clientBufferedConnection::readExact(std::span<uint8_t> out,
                                                    std::optional<std::chrono::steady_clock::time_point> due) {
  // With 3 bytes buffered and 10 wanted, 3 are copied here and the socket must supply 7; if it
  // fails, those 3 stay consumed.
  const size_t fromBuffer = std::min(out.size(), buffered().size());
  std::memcpy(out.data(), buffered().data(), fromBuffer);
  consumed_ += fromBuffer;
  if (fromBuffer == out.size()) co_return true;
  auto rest = asio::buffer(out.data() + fromBuffer, out.size() - fromBuffer);
  auto read = co_await operationBy(
      due, [&](auto token) { return asio::async_read(socket_, rest, asio::transfer_all(), std::move(token)); });
  co_return read && !std::get<0>(*read);
}

std::string clientBufferedConnection::takeBuffered() {
  // Copied before the clear, because buffered() is only a view into buffer_.
  std::string out(buffered());
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  return out;
}

}  // namespace korvane::proxy
