#pragma once
// The request router: exact paths per method, a prefix route for the page, and path cleaning with a
// permanent redirect, so that every page and API address has one canonical spelling.

#include "api/message.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

// Resolves "." and ".." segments and repeated slashes, adds a missing leading "/" ("" becomes "/")
// and keeps a trailing "/".
std::string cleanPath(std::string_view path);

// The path in the escaped form a Location header carries: everything outside the unreserved and the
// sub-delimiter characters allowed in a path is percent-encoded, including "?".
std::string escapePath(std::string_view path);

class Router final : public Handler {
 public:
  // Routes are tried in the order they are added; the first whose path and method both match runs.
  void Handle(std::string path, std::string method, std::shared_ptr<Handler> handler);
  void HandlePrefix(std::string prefix, std::string method, std::shared_ptr<Handler> handler);

  // An unclean path answers 301 to the clean one; a path some route takes under another method only
  // answers 405 with an empty body; a path no route takes answers 404.
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;

 private:
  struct Route {
    std::string path;
    bool prefix = false;
    std::string method;
    std::shared_ptr<Handler> handler;
  };
  std::vector<Route> routes_;
};

// The plain-text 404 answer shared by the router and the page's file handler.
void notFound(Response& w);

}  // namespace korvane::api
