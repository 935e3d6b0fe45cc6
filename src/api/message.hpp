#pragma once
// The request and response as the API's handlers see them. The HTTP server (http.cpp) translates
// between these and the wire, so no handler, router or filter needs Beast.

#include "core/asio.hpp"
#include "core/headers.hpp"

#include <string>

namespace korvane::api {

struct Request {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without "?"
  Headers header;
  std::string body;
};

// Written by handlers; the server sends it once the handler has returned.
struct Response {
  unsigned status = 200;
  Headers header;
  std::string body;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual awaitable<void> ServeHTTP(Response& w, const Request& r) = 0;
};

}  // namespace korvane::api
