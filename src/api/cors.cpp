#include "api/cors.hpp"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>

namespace korvane::api {

namespace {

// Headers a browser may send without asking; a preflight that lists them needs no permission for them.
const std::vector<std::string> kSimpleHeaders = {"Accept", "Accept-Language", "Content-Language", "Origin"};
// Methods that need no "Access-Control-Allow-Methods" in a preflight answer.
const std::vector<std::string> kSimpleMethods = {"GET", "HEAD", "POST"};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

CORS::CORS(std::vector<std::string> allowedHeaders, std::vector<std::string> allowedMethods,
           std::shared_ptr<Handler> next)
    : allowedHeaders_(kSimpleHeaders), allowedMethods_(std::move(allowedMethods)), next_(std::move(next)) {
  for (const auto& h : allowedHeaders) {
    std::string name = canonicalHeaderKey(boost::algorithm::trim_copy(h));
    if (!name.empty() && !contains(allowedHeaders_, name)) allowedHeaders_.push_back(std::move(name));
  }
}

awaitable<void> CORS::ServeHTTP(Response& w, const Request& r) {
  if (r.header.get("Origin").empty()) {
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
  std::string method(r.header.get("Access-Control-Request-Method"));
  if (!contains(allowedMethods_, method)) {
    w.status = 405;
    return;
  }
  std::string granted;
  std::string_view requested = r.header.get("Access-Control-Request-Headers");
  size_t pos = 0;
  while (pos <= requested.size()) {
    size_t end = std::min(requested.find(',', pos), requested.size());
    std::string name = canonicalHeaderKey(boost::algorithm::trim_copy(std::string(requested.substr(pos, end - pos))));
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
