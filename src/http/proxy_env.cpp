/*
 * Decides whether a request goes straight to its origin or to a proxy. proxyConfigFromEnvironment
 * takes the raw variable texts; proxyFor picks one by the target's scheme, turns the exclusion
 * list into range, address and name rules, and parses the proxy value only when no rule exempts
 * the target. Nothing is kept between calls, so the list is parsed anew each time. Names are
 * compared as plain strings, which needs lower case on both sides: the list is lowered here, the
 * host by parseTarget.
 */
#include "http/proxy_env.hpp"

#include "core/http_wire.hpp"
#include "core/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdlib>
#include <vector>

namespace korvane::http::detail {

namespace {

namespace ip = boost::asio::ip;

// A variable set to an empty string counts as unset, so the lower-case name is still tried after
// an empty upper-case one.
std::string getEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// Gives nullopt for text that is no address, which is how the callers tell names from IPs.
std::optional<ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // An IPv4-mapped IPv6 address is the IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

std::vector<unsigned char> bytesOf(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

struct Cidr {
  ip::address network;
  unsigned prefix = 0;

  bool contains(const ip::address& a) const {
    // Must come before the loop: an IPv4 address has 4 bytes and an IPv6 one 16, so a longer
    // prefix would index past the shorter array.
    if (a.is_v4() != network.is_v4()) return false;
    auto x = bytesOf(a), y = bytesOf(network);
    for (unsigned bit = 0; bit < prefix; ++bit) {
      unsigned mask = 0x80u >> (bit % 8);
      if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = parseIP(s.substr(0, slash));
  auto bits = s.substr(slash + 1);
  // At most three digits, so stoul below can neither overflow nor throw.
  if (!net || bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned prefix = std::stoul(std::string(bits));
  if (prefix > (net->is_v4() ? 32u : 128u)) return std::nullopt;
  return Cidr{*net, prefix};
}

struct IPMatch {
  ip::address addr;
  std::string port;
};

struct DomainMatch {
  std::string suffix;  // begins with "."
  std::string port;
  bool matchHost = false;  // the entry named the domain itself, not only its subdomains
};

struct NoProxy {
  bool all = false;
  std::vector<Cidr> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;
};

NoProxy parseNoProxy(std::string_view text) {
  NoProxy np;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string entry = toLower(trim(text.substr(0, comma)));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      // Rules collected so far are dropped and later entries are not read, since this one covers
      // them all.
      np = NoProxy{};
      np.all = true;
      return np;
    }
    if (auto cidr = parseCidr(entry)) {
      np.cidrs.push_back(*cidr);
      continue;
    }
    std::string host = entry, port;
    if (auto hp = splitHostPort(entry)) {
      // An entry such as ":8080" names no host and is skipped; host.front() below relies on a
      // non-empty host.
      if (hp->host.empty()) continue;
      host = std::move(hp->host);
      port = std::move(hp->port);
    }
    if (auto a = parseIP(host)) {
      np.ips.push_back({*a, port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    DomainMatch d{host, port, false};
    // "example.com" becomes suffix ".example.com" with matchHost set; "*.example.com" has already
    // lost its star and keeps matchHost false.
    if (host.front() != '.') {
      d.matchHost = true;
      d.suffix = "." + host;
    }
    np.domains.push_back(std::move(d));
  }
  return np;
}

bool useProxy(const NoProxy& np, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  auto addr = parseIP(host);
  if (addr && addr->is_loopback()) return false;
  if (np.all) return false;
  if (addr) {
    for (const auto& c : np.cidrs) {
      if (c.contains(*addr)) return false;
    }
    for (const auto& m : np.ips) {
      if (m.addr == *addr && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& d : np.domains) {
    // The dot in the suffix keeps "notexample.com" from matching "example.com"; the bare domain is
    // compared separately, without that dot.
    bool named = host.ends_with(d.suffix) || (d.matchHost && host == d.suffix.substr(1));
    if (named && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

bool knownProxyScheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5" || s == "socks5h"; }

Result<Proxy> parseProxy(const std::string& text) {
  std::string url = text;
  auto parsed = boost::urls::parse_uri(url);
  // The scheme check is needed because "proxy:3128" parses as a URI whose scheme is "proxy".
  if (!parsed || !knownProxyScheme(toLower(parsed->scheme()))) {
    // "host:port" without a scheme means an HTTP proxy.
    std::string withScheme = "http://" + text;
    if (boost::urls::parse_uri(withScheme)) {
      url = std::move(withScheme);
      // The parse result is a view into its text, so it is taken again from `url`, which outlives
      // this block.
      parsed = boost::urls::parse_uri(url);
    }
  }
  if (!parsed) return Error("invalid proxy address " + quote(text) + ": " + parsed.error().message());
  Proxy p;
  p.scheme = toLower(parsed->scheme());
  if (parsed->encoded_host().empty()) return Error("invalid proxy address " + quote(text) + ": missing host");
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? "[" + parsed->host_address() + "]"
                                                                           : std::string(parsed->encoded_host());
  std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                     : p.scheme == "https"                         ? "443"
                     : p.scheme.starts_with("socks5")              ? "1080"
                                                                   : "80";
  p.dialAddress = host + ":" + port;
  if (parsed->has_userinfo()) {
    p.hasUserinfo = true;
    p.user = parsed->user();
    p.password = parsed->password();
  }
  return p;
}

}  // namespace

ProxyConfig proxyConfigFromEnvironment() {
  return {getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
          getEnvAny("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> proxyFor(const ProxyConfig& config, const Target& target) {
  const std::string& text = target.scheme == "https" ? config.httpsProxy : config.httpProxy;
  if (text.empty()) return std::optional<Proxy>();
  // Checked before the proxy value is parsed, so a malformed value does not fail requests that
  // bypass it.
  if (!useProxy(parseNoProxy(config.noProxy), target.host, target.port)) return std::optional<Proxy>();
  auto proxy = parseProxy(text);
  if (!proxy) return proxy.error();
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace korvane::http::detail
