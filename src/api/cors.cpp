#include "api/cors.hpp"

#include "core/http_wire.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace korvane::api {

namespace {

// Headers a browser may send without asking; a preflight that lists them needs no permission for them.
const std::vector<std::string> kSimpleHeaders = {"Accept", "Accept-Language", "Content-Language", "Origin"};
// Methods that need no "Access-Control-Allow-Methods" in a preflight answer.
const std::vector<std::string> kSimpleMethods = {"GET", "HEAD", "POST"};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A header name as a list or a preflight names it: blanks around it dropped, canonical case.
std::string listedHeaderName(std::string_view name) { return canonicalHeaderKey(trim(name, kWhitespace)); }

}  // namespace

CORS::CORS(std::vector<std::string> allowedHeaders, std::vector<std::string> allowedMethods,
           std::shared_ptr<Handler> next)
    : allowedHeaders_(kSimpleHeaders), allowedMethods_(std::move(allowedMethods)), next_(std::move(next)) {
  for (const auto& h : allowedHeaders) {
    std::string name = listedHeaderName(h);
    if (!name.empty() && !contains(allowedHeaders_, name)) allowedHeaders_.push_back(std::move(name));
  }
}

awaitable<void> CORS::ServeHTTP(Response& w, const Request& r) {
  if (r.header.get("Origin").value_or("").empty()) {
    // Not a cross-origin call: an OPTIONS request ends here with an empty 200.
    if (r.method != "OPTIONS") co_await next_->ServeHTTP(w, r);
    co_return;
  }
  if (r.method == "OPTIONS") {
    preflight(w, r);
    co_return;
  }
  w.header.set("Access-Control-Allow-Origin", "*");
  co_await next_->ServeHTTP(w, r);
}

void CORS::preflight(Response& w, const Request& r) const {
  if (!r.header.has("Access-Control-Request-Method")) {
    w.status = 400;
    return;
  }
  std::string method = r.header.get("Access-Control-Request-Method").value_or("");
  if (!contains(allowedMethods_, method)) {
    w.status = 405;
    return;
  }
  std::string granted;
  const std::string requested = r.header.get("Access-Control-Request-Headers").value_or("");
  size_t pos = 0;
  while (pos <= requested.size()) {
    size_t end = std::min(requested.find(',', pos), requested.size());
    std::string name = listedHeaderName(std::string_view(requested).substr(pos, end - pos));
    pos = end + 1;
    if (name.empty() || contains(kSimpleHeaders, name)) continue;
    if (!contains(allowedHeaders_, name)) {
      w.status = 403;
      return;
    }
    if (!granted.empty()) granted += ',';
    granted += name;
  }
  if (!granted.empty()) w.header.set("Access-Control-Allow-Headers", std::move(granted));
  if (!contains(kSimpleMethods, method)) w.header.set("Access-Control-Allow-Methods", method);
  w.header.set("Access-Control-Allow-Origin", "*");
  w.status = 200;
}

}  // namespace korvane::api
