/*
 * Redirects a request whose path is not clean and otherwise runs the first route that fits its
 * path and method. Routes are tried in the order they were added, so an exact route must be added
 * before a prefix route that covers it under the same method. The spelling of the path is settled
 * before the routes are looked at, so the handlers run from here see clean paths only.
 */
#include "api/router.hpp"

#include "core/text.hpp"

namespace korvane::api {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root stays at the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Only a slash that ends the path as given is kept: "/a/b/../" gives "/a/", while "/a/." gives
  // "/a".
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, [](unsigned char c) {
    return isAlnumASCII(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

void notFound(Response& w) {
  w.status = 404;
  w.header.set("Content-Type", "text/plain; charset=utf-8");
  w.header.set("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

void Router::Handle(std::string path, std::string method, std::shared_ptr<Handler> handler) {
  routes_.push_back({std::move(path), false, std::move(method), std::move(handler)});
}

void Router::HandlePrefix(std::string prefix, std::string method, std::shared_ptr<Handler> handler) {
  routes_.push_back({std::move(prefix), true, std::move(method), std::move(handler)});
}

awaitable<void> Router::ServeHTTP(Response& w, const Request& r) {
  if (std::string clean = cleanPath(r.path); clean != r.path) {
    std::string location = escapePath(clean);
    // The query is added after the escaping, because escapePath would turn its "?" into "%3F".
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.header.set("Location", std::move(location));
    w.status = 301;
    co_return;
  }
  bool methodMismatch = false;
  for (const Route& route : routes_) {
    bool pathMatch = route.prefix ? r.path.starts_with(route.path) : r.path == route.path;
    if (!pathMatch) continue;
    if (route.method == r.method) {
      co_await route.handler->ServeHTTP(w, r);
      co_return;
    }
    // The search goes on, since a later route may take the same path under this method; 405 is
    // decided only after the whole list.
    methodMismatch = true;
  }
  if (methodMismatch) {
    w.status = 405;
    co_return;
  }
  notFound(w);
}

}  // namespace korvane::api
