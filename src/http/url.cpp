#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace korvane::http::detail {

namespace urls = boost::urls;

namespace {

bool mustEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string escapeLoose(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (!mustEscape(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<Target> parseTarget(std::string_view raw) {
  const std::string text = escapeLoose(raw);
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return Error(parsed.error().message(), std::error_code(parsed.error()));
  const urls::url_view& u = *parsed;

  Target t;
  t.scheme = toLower(u.scheme());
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
  const bool bracketed = u.host_type() == urls::host_type::ipv6;
  t.dialAddress = (bracketed ? "[" + t.host + "]" : t.host) + ":" + t.port;
  t.originForm = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.originForm += "?" + std::string(u.encoded_query());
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
  urls::url u(*parsed);
  u.set_encoded_password("***");
  return std::string(u.buffer());
}

std::string methodOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + toLower(method.substr(1));
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  const std::string plain = std::string(user) + ":" + std::string(password);
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n);
  return "Basic " + encoded;
}

Error urlError(std::string_view method, std::string_view url, const Error& cause) {
  return Error(methodOp(method) + " " + quote(redactURL(url)) + ": " + cause.text(), cause.code());
}

}  // namespace korvane::http::detail
