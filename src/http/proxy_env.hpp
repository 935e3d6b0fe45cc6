#pragma once
// Inside the HTTP client: the proxy chosen from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper-case
// names first, then lower-case), the conventions most HTTP clients and tools share:
// - http:// requests use HTTP_PROXY, https:// requests HTTPS_PROXY; a value without a scheme
//   ("host:port") names an http:// proxy.
// - Loopback destinations and "localhost" never go through a proxy.
// - NO_PROXY is a comma-separated list, matched without regard to case: "*" (no proxy at all), IP
//   addresses, CIDR ranges, and domain names, which match the domain and its subdomains (a leading "."
//   or "*." matches subdomains only); any entry but a CIDR range may end in ":port", which then must
//   match the destination's port too.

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
