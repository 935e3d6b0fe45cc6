#pragma once
// Inside the HTTP client: the parts of a request URL that one exchange needs, and the error texts
// that name a request by its method and URL.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace korvane::http::detail {

struct Target {
  std::string scheme;         // "http" or "https"
  std::string host;           // without brackets, lower case for names
  std::string port;           // as written, or the scheme's default
  bool hostIsIP = false;
  std::string authority;      // host[:port] as written in the URL: the Host header
  std::string dialAddress;    // host:port, an IPv6 host in brackets
  std::string originForm;     // "/path?query", sent to an origin
  std::string absoluteForm;   // scheme://authority/path?query, sent to a proxy
  std::string user;           // userinfo, decoded, for Basic authorization
  std::string password;
  bool hasUserinfo = false;
};

// Parses an absolute http(s) URL. Failures carry only the cause ("unsupported protocol scheme \"\"").
Result<Target> parseTarget(std::string_view url);

// Percent-encodes the bytes a URI may not contain (blanks, controls, non-ASCII), so that URLs and
// Location values that browsers accept also parse here.
std::string escapeLoose(std::string_view url);

// The URL with its password replaced by "***", as it may appear in an error text.
std::string redactURL(std::string_view url);

// "Get": the method with a capital first letter and the rest in lower case.
std::string methodOp(std::string_view method);

// `<Op> "<url>": <cause>` with the URL quoted (korvane::quote), keeping the cause's error code.
Error urlError(std::string_view method, std::string_view url, const Error& cause);

// "Basic " and the Base64 of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace korvane::http::detail
