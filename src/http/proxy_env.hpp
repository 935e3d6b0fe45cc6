#pragma once
// Inside the HTTP client: the proxy chosen from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper-case
// names first, then lower-case), read the way Go's net/http reads them: loopback destinations and
// "localhost" never go through a proxy; NO_PROXY entries are "*", IP addresses, CIDR ranges, domain
// names (which match their subdomains too; a leading "." or "*." matches subdomains only), each
// optionally with ":port".

#include "core/error.hpp"
#include "http/url.hpp"

#include <optional>
#include <string>

namespace korvane::http::detail {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// Reads the variables now; every request reads them afresh.
ProxyConfig proxyConfigFromEnvironment();

struct Proxy {
  std::string scheme;       // "http"; other schemes are refused when dialing
  std::string dialAddress;  // host:port
  std::string user;
  std::string password;
  bool hasUserinfo = false;
};

// The proxy for `target`, or nullopt for a direct connection. Fails on a proxy value that is no URL.
Result<std::optional<Proxy>> proxyFor(const ProxyConfig& config, const Target& target);

}  // namespace korvane::http::detail
