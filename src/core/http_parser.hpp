#pragma once
// The Beast parser and read buffer every HTTP reader of the service uses: proxy requests and their
// trailers, origin answers, modem and echo-service replies, API requests.
//
// Beast keeps each header field in storage with 16-bit offsets and throws std::length_error for a field
// name or value of about 64 KiB or more. It throws from inside the read operation's intermediate
// handler, where no error path of the caller sees it, so one large field from a peer would end the
// process. Parser refuses such a field with error::header_limit before Beast stores it: the error an
// oversized head gives anyway.
//
// Beast's head limit does not cover chunk extensions or trailers, which it reads whole into the read
// buffer; ReadBuffer caps that buffer, so a peer that never ends either gets error::buffer_overflow
// instead of our memory.

#include "core/http_wire.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace korvane {

// The largest field name or value Beast's field storage takes: its offsets count the name, ": " and
// the value's line end in 16 bits.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

// A whole head fits in the read buffer, with room for one read beyond it, so the head limit is what a
// too-large head meets first.
inline constexpr size_t kMaxReadBufferBytes = kMaxHeadBytes + 64 * 1024;

// Whether a field of these sizes can be stored in a Beast message.
inline bool fieldFits(std::string_view name, std::string_view value) {
  return name.size() <= kMaxFieldBytes && value.size() <= kMaxFieldBytes;
}

// Beast's parser with the head limited to kMaxHeadBytes and fields that Beast cannot store refused as
// error::header_limit (trailer fields too: Beast stores them like header fields).
template <bool isRequest, class Body>
class Parser : public boost::beast::http::parser<isRequest, Body> {
 public:
  Parser() { this->header_limit(static_cast<uint32_t>(kMaxHeadBytes)); }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (!fieldFits(nameString, value)) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }
};

template <class Body>
using RequestParser = Parser<true, Body>;
template <class Body>
using ResponseParser = Parser<false, Body>;

// The buffer a Parser reads through, capped at kMaxReadBufferBytes.
class ReadBuffer : public boost::beast::flat_buffer {
 public:
  ReadBuffer() : boost::beast::flat_buffer(kMaxReadBufferBytes) {}
};

// A message that is too large to read: a head or field over its limit, or chunk extensions or trailers
// that overflow the read buffer. A request gets 431 for it.
inline bool isTooLarge(const boost::system::error_code& ec) {
  return ec == boost::beast::http::error::header_limit || ec == boost::beast::http::error::buffer_overflow;
}

}  // namespace korvane
