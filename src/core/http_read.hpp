#pragma once
// Reading an HTTP message through a Beast parser so that every failure comes back as an error value.
//
// Beast keeps the size of each header field's name and value in 16 bits and throws std::length_error
// from its field storage when a peer sends one above about 64 KiB, far below any head limit. Its own
// async_read calls the parser inside a completion handler, where that exception leaves the event loop
// and ends the process. These reads call the parser from the reading coroutine and report such a field
// as header_limit, which a server answers with 431 and a client treats as a failed exchange.

#include "core/asio.hpp"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <stdexcept>

namespace korvane {

// parser.put(): a header field (trailers included) too large to store is header_limit.
template <bool isRequest, class ConstBuffers>
size_t putChecked(boost::beast::http::basic_parser<isRequest>& parser, const ConstBuffers& buffers,
                  boost::system::error_code& ec) {
  try {
    return parser.put(buffers, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
}

// Parses what `buffer` holds and reads more from `stream` until the parser makes progress: Beast's
// read_some, with the same errors (end_of_stream when the peer closes before a byte of the message,
// partial_message when it closes inside one, need_buffer from a buffer_body).
template <class Stream, class DynamicBuffer, bool isRequest>
awaitable<boost::system::error_code> readSomeChecked(Stream& stream, DynamicBuffer& buffer,
                                                     boost::beast::http::basic_parser<isRequest>& parser) {
  namespace bhttp = boost::beast::http;
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(putChecked(parser, buffer.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
    }
    const size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [readEc, n] = co_await stream.async_read_some(buffer.prepare(room), use_nothrow);
    buffer.commit(n);
    if (readEc == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (readEc) co_return readEc;
  }
}

// Reads until the parser holds the whole head.
template <class Stream, class DynamicBuffer, bool isRequest>
awaitable<boost::system::error_code> readHeaderChecked(Stream& stream, DynamicBuffer& buffer,
                                                       boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(false);
  while (!parser.is_header_done()) {
    auto ec = co_await readSomeChecked(stream, buffer, parser);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Reads until the parser holds the whole message (the rest of it, after readHeaderChecked).
template <class Stream, class DynamicBuffer, bool isRequest>
awaitable<boost::system::error_code> readChecked(Stream& stream, DynamicBuffer& buffer,
                                                 boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(true);
  while (!parser.is_done()) {
    auto ec = co_await readSomeChecked(stream, buffer, parser);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace korvane
