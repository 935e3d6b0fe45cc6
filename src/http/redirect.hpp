#pragma once
// Inside the HTTP client: what follows a 3xx answer. 301, 302 and 303 repeat GET and HEAD and turn other
// methods into a GET without body (what browsers do); 307 and 308 repeat the request with its body when
// the body can be sent again (a `body` string), and otherwise hand the 3xx back. Headers are those of the
// first request; credentials and cookies are dropped for good once the chain leaves the first host and
// its subdomains, so a redirect cannot carry them to another site.

#include "core/error.hpp"
#include "http/client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::http::detail {

// The URL `location` points to, taken relative to `base`.
Result<std::string> resolveLocation(std::string_view base, std::string_view location);

// Whether `host` is `parent` or one of its subdomains (names compared without regard to case).
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

struct RedirectStep {
  std::string method;
  bool keepBody = false;
};

// How to repeat a `method` request answered by `status`; nullopt when the answer goes back to the
// caller. `bodyReplayable`: the first request's body can be sent again (or it has none).
std::optional<RedirectStep> redirectBehavior(std::string_view method, int status, bool bodyReplayable);

class RedirectChain {
 public:
  RedirectChain(const Request& initial, int maxRedirects);

  struct Decision {
    enum Kind { Return, Follow, Fail } kind = Return;
    Request next;         // Follow: the request to send
    std::optional<Error> error;
    std::string errorURL;  // Fail: the URL the error names
  };
  // What follows `response`, the answer to `current`.
  Decision next(const Request& current, const Response& response);

 private:
  Request initial_;
  std::string initialHost_;
  std::string initialAuthority_;
  int maxRedirects_;
  int followed_ = 0;
  bool stripSensitive_ = false;
};

}  // namespace korvane::http::detail
