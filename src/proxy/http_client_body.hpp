#pragma once
// A proxied request's body, read from the client while the HTTP client sends it on to the origin.

#include "core/metrics.hpp"
#include "http/client.hpp"
#include "proxy/activity.hpp"
#include "proxy/http_messages.hpp"

namespace korvane::proxy {

class ClientBody : public http::BodyReader {
 public:
  // Reads through `parser` from `socket` and `buffer`, which the server loop owns and keeps for the
  // next request. With `expectContinue`, "100 Continue" goes to the client once the body is first wanted:
  // the client waits for it before it sends the body. Every piece read is marked on `activity`, and the
  // bytes taken from the client for it (chunk framing included) are counted.
  ClientBody(TcpSocket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expectContinue,
             Activity& activity, metrics::PortCounters& counters);

  awaitable<Result<size_t>> read(std::span<char> out) override;

 private:
  TcpSocket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expectContinue_;
  Activity& activity_;
  metrics::PortCounters& counters_;
};

}  // namespace korvane::proxy
