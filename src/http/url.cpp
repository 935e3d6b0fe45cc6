/*
 * Breaks a request URL into the forms that dialing, the request and the Host header need, and
 * builds the error texts that name it. parseTarget escapes the raw text first, then checks scheme
 * and host before filling a Target, so a returned one has a non-empty host and port. urlError
 * joins methodOp and redactURL with the cause.
 */
#include "http/url.hpp"

#include "core/http_wire.hpp"
#include "core/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace korvane::http::detail {

namespace urls = boost::urls;

namespace {

// Blanks, controls, non-ASCII and the characters a URI may not contain anywhere.
bool mayStand(unsigned char c) {
  // '%' passes, so escapes already in the text are not encoded twice.
  return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

std::string escapeLoose(std::string_view url) { return percentEncode(url, mayStand); }

Result<Target> parseTarget(std::string_view raw) {
  // The parse result is a view into this string, which must live until the fields are copied.
  const std::string text = escapeLoose(raw);
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return Error(parsed.error().message(), std::error_code(parsed.error()));
  const urls::url_view& u = *parsed;

  Target t;
  t.scheme = toLower(u.scheme());
  // A relative reference also parses, with an empty scheme, and is turned away here.
  if (t.scheme != "http" && t.scheme != "https") return Error("unsupported protocol scheme " + quote(t.scheme));
  if (u.encoded_host().empty()) return Error("http: no Host in request URL");

  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.hostIsIP = true;
      break;
    default:
      t.host = toLower(u.host());
  }
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : defaultPort(t.scheme);
  t.authority = std::string(u.encoded_host_and_port());
  t.dialAddress = joinHostPort(t.host, t.port);
  t.originForm = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.originForm += "?" + std::string(u.encoded_query());
  // Built from the parts, which leaves out userinfo and fragment.
  t.absoluteForm = t.scheme + "://" + t.authority + t.originForm;
  if (u.has_userinfo()) {
    t.hasUserinfo = true;
    t.user = u.user();
    t.password = u.password();
  }
  return t;
}

std::string redactURL(std::string_view raw) {
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed || !parsed->has_password()) return std::string(raw);
  // The parsed view is read-only, so the password is replaced in an owning copy.
  urls::url u(*parsed);
  u.set_encoded_password("***");
  return std::string(u.buffer());
}

std::string methodOp(std::string_view method) {
  // Also keeps front() below from reading an empty view.
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + toLower(method.substr(1));
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

Error urlError(std::string_view method, std::string_view url, const Error& cause) {
  return Error(methodOp(method) + " " + quote(redactURL(url)) + ": " + cause.text(), cause.code());
}

}  // namespace korvane::http::detail
