/*
 * Requests outside the guarded paths, and all requests while the configured token is empty, go
 * straight to the next handler. For the rest, the bearer credentials or the query's key must match
 * the token. A match forwards a copy of the request with the key removed; a mismatch ends in a
 * 401.
 */
#include "api/api_token.hpp"

#include "api/response.hpp"
#include "api/router.hpp"
#include "core/config.hpp"
#include "core/text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>

namespace korvane::api {
namespace {

bool isAPIPath(std::string_view path) {
  // Judged on the clean path: the router would redirect an unclean spelling to it.
  std::string clean = cleanPath(path);
  return clean == "/api" || clean.starts_with("/api/") || clean == "/metrics";
}

// The credentials of "Authorization: Bearer <token>" (the scheme in any case), or "".
std::string bearerToken(const Request& r) {
  std::string value = r.header.get("Authorization").value_or("");
  std::string_view v = trim(value, kBlanks);
  constexpr std::string_view kScheme = "Bearer ";
  // "Bearer " with nothing after it is trimmed to 6 characters, under the scheme's 7, and yields
  // no credentials.
  if (v.size() <= kScheme.size() || !iequals(v.substr(0, kScheme.size()), kScheme)) return "";
  return std::string(trim(v.substr(kScheme.size()), kBlanks));
}

void refuse(Response& w) {
  HTTPResponseError(w, 401, "missing or wrong API token");
  w.header.set("WWW-Authenticate", "Bearer");
}

}  // namespace

bool sameToken(std::string_view given, std::string_view token) {
  // Besides refusing an unset token, this keeps the modulo below from dividing by zero.
  if (token.empty()) return false;
  unsigned difference = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i % token.size()]);
  return difference == 0;
}

SplitKey splitKey(std::string_view rawQuery) {
  SplitKey out;
  bool found = false;
  std::string kept;
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t end = std::min(rawQuery.find('&', pos), rawQuery.size());
    std::string_view field = rawQuery.substr(pos, end - pos);
    pos = end + 1;
    std::string_view name = field.substr(0, field.find('='));
    if (name != "key") {
      if (!kept.empty()) kept += '&';
      kept += field;
      continue;
    }
    found = true;
    // A bare "key" has no '=', so the offset 4 is cut to 3: the value is empty and substr does not
    // throw.
    std::string_view value = field.substr(std::min(field.size(), name.size() + 1));
    auto encoded = boost::urls::make_pct_string_view(value);
    out.key = encoded ? encoded->decode(boost::urls::encoding_opts(/*space_as_plus=*/true)) : std::string{};
  }
  // Without a key the original text is returned, since rebuilding drops leading empty fields:
  // "&a=1" would become "a=1".
  out.query = found ? std::move(kept) : std::string(rawQuery);
  return out;
}

awaitable<void> TokenGuard::ServeHTTP(Response& w, const Request& r) {
  const std::string token = GetLiveConfig().load()->apiToken;
  if (token.empty() || !isAPIPath(r.path)) {
    co_await next_->ServeHTTP(w, r);
    co_return;
  }
  SplitKey split = splitKey(r.rawQuery);
  const std::string header = bearerToken(r);
  if (!sameToken(header, token) && !sameToken(split.key, token)) {
    refuse(w);
    co_return;
  }
  // The request is const, so the edit needs a copy, which lives in the coroutine frame until the
  // handler finishes.
  Request passed = r;
  passed.rawQuery = std::move(split.query);
  co_await next_->ServeHTTP(w, passed);
}

}  // namespace korvane::api
