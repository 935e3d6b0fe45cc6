#include "proxy/first_bytes.hpp"

#include <string_view>

namespace korvane::proxy {

namespace {
// Three-letter prefixes of GET, CONNECT, POST, PUT, DELETE, HEAD, OPTIONS, TRACE and PATCH.
constexpr std::string_view kHTTPMethodPrefixes = "GET CON POS PUT DEL HEA OPT TRA PAT";
constexpr char kSocksVersion5 = 5;
}  // namespace

FirstBytes classify(std::span<const char> bytes) {
  if (bytes.size() < kFirstBytesLength) return FirstBytes::NeedMore;
  std::string_view head(bytes.data(), kFirstBytesLength);
  if (kHTTPMethodPrefixes.find(head) != std::string_view::npos) return FirstBytes::Http;
  if (head[0] == kSocksVersion5) return FirstBytes::Socks5;
  return FirstBytes::Other;
}

}  // namespace korvane::proxy
