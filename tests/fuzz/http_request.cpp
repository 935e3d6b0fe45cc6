// A request as a proxy port reads it: the head through the service's parser (fields Beast cannot store
// refused, trailers included), the body decoded into a small window as the forwarder streams it, then
// what the port takes from the head: the CONNECT authority, the URL of a plain request, the login.
#include "core/http_parser.hpp"
#include "core/http_wire.hpp"
#include "fuzz_check.hpp"
#include "http/url.hpp"
#include "proxy/http_messages.hpp"
#include "proxy/proxy_authorization.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bhttp = boost::beast::http;
using korvane::proxy::RequestParser;

namespace {

void takeHead(const korvane::proxy::IncomingRequest& req) {
  const std::string_view target = req.target();
  if (req.method() == bhttp::verb::connect) {
    (void)korvane::splitHostPort(target);
  } else {
    (void)korvane::http::detail::parseTarget(target);
  }
  if (auto login = req.find(bhttp::field::proxy_authorization); login != req.end()) {
    (void)korvane::proxy::parseBasicCredentials(login->value());
  }
  for (const auto& field : req) {
    FUZZ_CHECK(korvane::fieldFits(field.name_string(), field.value()));
    (void)korvane::canonicalHeaderKey(field.name_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequestParser parser;
  parser.body_limit(boost::none);
  std::array<char, 512> window;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool headTaken = false;
  // Each round consumes input, fills the window or ends: never more rounds than bytes and windows.
  for (size_t round = 0; round <= 2 * size + 2 && !parser.is_done(); ++round) {
    if (parser.is_header_done()) {
      if (!headTaken) takeHead(parser.get());
      headTaken = true;
      parser.get().body().data = window.data();
      parser.get().body().size = window.size();
    }
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    FUZZ_CHECK(used <= rest.size());
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) {
      // The end of the input is the client's end of stream, given to the parser as Beast's read does.
      if (parser.got_some()) parser.put_eof(ec);
      break;
    }
    if (ec) break;
  }
  return 0;
}
