/*
 * Feeds complete HTTP messages from memory to RequestParser and ResponseParser and checks that
 * oversized fields, trailers and heads end in an error code rather than an exception, while fields
 * within the limits are stored unchanged. The tests share feed(), which returns the parser's first
 * error, and build their field values around kMaxFieldBytes to hit the exact boundary.
 */
#include "core/http_parser.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Feeds `wire` to `parser` as one piece, the way a read that got everything at once does, and gives the
// parser's error ("" for none). Beast would throw std::length_error out of put() for a field it cannot
// store; that would fail the test with the exception.
template <class P>
error_code feed(P& parser, const std::string& wire) {
  error_code ec;
  size_t used = 0;
  // One put() may consume only part of the input, for example stopping after the head, so the rest
  // is offered again until the message is done or an error occurs.
  while (used < wire.size() && !ec && !parser.is_done()) {
    used += parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    if (ec == bhttp::error::need_more) break;
  }
  return ec;
}

// This pair brackets the limit: the first value must be stored, and the second, one byte longer,
// must be refused.
const std::string kLargest(kMaxFieldBytes, 'v');
const std::string kOneMore(kMaxFieldBytes + 1, 'v');

TEST(Parser, FieldsBeastCannotStoreAreRefusedAsTooLarge) {
  const struct {
    const char* name;
    std::string head;
    bool refused;
  } cases[] = {
      {"the largest value Beast stores", "X-Big: " + kLargest + "\r\n", false},
      {"a value one byte larger", "X-Big: " + kOneMore + "\r\n", true},
      {"a 70,000-byte value", "Cookie: " + std::string(70000, 'c') + "\r\n", true},
      {"a 70,000-byte name", std::string(70000, 'n') + ": v\r\n", true},
      {"a known field's value", "User-Agent: " + kOneMore + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser<bhttp::empty_body> request;
    error_code ec = feed(request, "GET / HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n");
    EXPECT_EQ(isTooLarge(ec), c.refused) << ec.message();
    EXPECT_EQ(request.is_header_done(), !c.refused);

    ResponseParser<bhttp::empty_body> response;
    // Without a Content-Length, a response body would run until the connection closes; skipping it
    // lets the message end with its head.
    response.skip(true);
    ec = feed(response, "HTTP/1.1 200 OK\r\n" + c.head + "\r\n");
    EXPECT_EQ(isTooLarge(ec), c.refused) << ec.message();
  }
}

TEST(Parser, ATrailerFieldTooLargeToStoreIsRefusedToo) {
  RequestParser<bhttp::string_body> parser;
  // The head and the chunk "abc" are acceptable, so the error can only come from the trailer after
  // the zero-length chunk, when the header is long done.
  const std::string wire = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " +
                           std::string(70000, 't') + "\r\n\r\n";
  error_code ec = feed(parser, wire);
  EXPECT_EQ(ec, bhttp::error::header_limit) << ec.message();
  EXPECT_FALSE(parser.is_done());
}

TEST(Parser, AStoredFieldKeepsItsNameAndValue) {
  RequestParser<bhttp::empty_body> parser;
  ASSERT_FALSE(feed(parser, "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + kLargest + "\r\nx-custom: one\r\n\r\n"));
  ASSERT_TRUE(parser.is_done());
  const auto& msg = parser.get();
  EXPECT_EQ(msg["X-Big"], kLargest);
  EXPECT_EQ(msg["X-Custom"], "one");
  EXPECT_EQ(msg[bhttp::field::host], "h");
  // Fields keep their order of arrival: Host is 0, X-Big is 1, and index 2 still has the
  // lower-case name as sent, although the lookup above used another spelling.
  EXPECT_EQ(std::next(msg.begin(), 2)->name_string(), "x-custom");
}

TEST(Parser, TheHeadIsLimitedToTheSharedLimit) {
  RequestParser<bhttp::empty_body> parser;
  // Adds fields of 1011 bytes each until the head exceeds kMaxHeadBytes, so the sum is what passes
  // the limit and not one huge field.
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() <= kMaxHeadBytes) head += "X-Field: " + std::string(1000, 'f') + "\r\n";
  EXPECT_EQ(feed(parser, head + "\r\n"), bhttp::error::header_limit);
}

}  // namespace
}  // namespace korvane
