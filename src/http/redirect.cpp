#include "http/redirect.hpp"

#include "core/text.hpp"
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace korvane::http::detail {

namespace urls = boost::urls;

namespace {

constexpr std::array<std::string_view, 4> kSensitiveHeaders = {"Authorization", "Www-Authenticate", "Cookie",
                                                                "Cookie2"};

bool isRelative(std::string_view location) {
  // The parsed reference is a view into the text, which must outlive it.
  const std::string escaped = escapeLoose(location);
  auto ref = urls::parse_uri_reference(escaped);
  return ref && !ref->has_scheme();
}

// The previous URL as a Referer: without userinfo and fragment, and none from https to http.
std::optional<std::string> refererFor(const Target& last, const Target& next) {
  if (last.scheme == "https" && next.scheme == "http") return std::nullopt;
  return last.absoluteForm;
}

}  // namespace

Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  const std::string escapedBase = escapeLoose(base), escapedLocation = escapeLoose(location);
  auto b = urls::parse_uri(escapedBase);
  auto ref = urls::parse_uri_reference(escapedLocation);
  auto failure = [&](const boost::system::error_code& ec) {
    return Error("failed to parse Location header " + quote(location) + ": " + ec.message(), std::error_code(ec));
  };
  if (!b) return failure(b.error());
  if (!ref) return failure(ref.error());
  urls::url out;
  if (auto r = urls::resolve(*b, *ref, out); !r) return failure(r.error());
  out.remove_fragment();
  return std::string(out.buffer());
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (iequals(host, parent)) return true;
  // An IPv6 literal has no subdomains.
  if (host.find(':') != std::string_view::npos) return false;
  return host.size() > parent.size() && host[host.size() - parent.size() - 1] == '.' &&
         iequals(host.substr(host.size() - parent.size()), parent);
}

std::optional<RedirectStep> redirectBehavior(std::string_view method, int status, bool bodyReplayable) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      // Only GET and HEAD are repeated as they are; everything else becomes a GET without body.
      return RedirectStep{method == "GET" || method == "HEAD" ? std::string(method) : "GET", false};
    case 307:
    case 308:
      if (!bodyReplayable) return std::nullopt;
      return RedirectStep{std::string(method), true};
    default:
      return std::nullopt;
  }
}

RedirectChain::RedirectChain(const Request& initial, int maxRedirects) : initial_(initial), maxRedirects_(maxRedirects) {
  if (auto t = parseTarget(initial.url)) {
    initialHost_ = t->host;
    initialAuthority_ = t->authority;
  }
}

RedirectChain::Decision RedirectChain::next(const Request& current, const Response& response) {
  Decision d;
  const bool replayable = !initial_.bodyReader || initial_.contentLength == 0;
  auto step = redirectBehavior(current.method, response.status, replayable);
  if (!step) return d;
  auto location = response.headers.get("Location");
  // A 3xx without Location is an answer of its own.
  if (!location || location->empty()) return d;

  auto url = resolveLocation(current.url, *location);
  if (!url) {
    d.kind = Decision::Fail;
    d.error = url.error();
    d.errorURL = current.url;
    return d;
  }
  if (followed_ >= maxRedirects_) {
    d.kind = Decision::Fail;
    d.error = Error("stopped after " + std::to_string(maxRedirects_) + " redirects");
    d.errorURL = *location;
    return d;
  }
  ++followed_;

  auto last = parseTarget(current.url);
  auto dest = parseTarget(*url);
  Request& next = d.next;
  next.method = step->method;
  next.url = *url;
  next.headers = initial_.headers;
  if (step->keepBody) {
    next.body = initial_.body;
    next.bodyReader = initial_.bodyReader;
    next.contentLength = initial_.contentLength;
  }
  if (dest && !stripSensitive_ && !isDomainOrSubdomain(dest->host, initialHost_)) stripSensitive_ = true;
  if (stripSensitive_) {
    for (auto name : kSensitiveHeaders) next.headers.remove(name);
  }
  // A Host header set by the caller stays for a relative Location only; otherwise it follows the URL.
  auto host = initial_.headers.get("Host");
  if (!(host && *host != initialAuthority_ && isRelative(*location))) next.headers.remove("Host");
  if (last && dest && !next.headers.has("Referer")) {
    if (auto ref = refererFor(*last, *dest)) next.headers.add("Referer", *ref);
  }
  d.kind = Decision::Follow;
  return d;
}

}  // namespace korvane::http::detail
