#pragma once
// The request and response as the API's handlers see them. The HTTP server (http.cpp) translates
// between these and the wire, so no handler, router or filter needs Beast.

#include "core/asio.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::api {

// Header fields in arrival order; names compare without regard to letter case, as HTTP says.
class Headers {
 public:
  // The first value of the field, "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field by one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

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
