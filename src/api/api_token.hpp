#pragma once
// The API token check, between the CORS filter and the router. With a token configured, every API route
// (everything under "/api/" and "/metrics") answers 401 unless the request carries the token, as
// "Authorization: Bearer <token>" or as "key=<token>" in the query (for rotation links that must be plain
// URLs). The page's own files load without it: the page asks the operator for the token. The token is
// read from the live configuration on every request, so a reload that changes it applies at once.

#include "api/message.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace korvane::api {

class TokenGuard final : public Handler {
 public:
  explicit TokenGuard(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  // A request that passes reaches the next handler without its "key" query field, which no route takes.
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;

 private:
  std::shared_ptr<Handler> next_;
};

// Whether `given` is `token`. The time taken depends on the length of `given` only, never on how much of
// it matches, so the token cannot be guessed a character at a time.
bool sameToken(std::string_view given, std::string_view token);

// The query without its "key" fields, and the value of the last of them ("" when there is none).
struct SplitKey {
  std::string query;
  std::string key;
};
SplitKey splitKey(std::string_view rawQuery);

}  // namespace korvane::api
