#pragma once
// The Beast types the HTTP side of a proxy port reads requests with. Bodies are never held: the parser's
// body is a window the reader points at its own buffer.

#include "core/http_parser.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

namespace korvane::proxy {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using RequestParser = korvane::RequestParser<bhttp::buffer_body>;
using IncomingRequest = bhttp::request<bhttp::buffer_body>;

}  // namespace korvane::proxy
