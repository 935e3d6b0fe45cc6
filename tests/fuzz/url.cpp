// URLs as the HTTP client meets them: a request's URL, loosely written ones that browsers accept, and
// a redirect's Location resolved against the URL it answered. The input is "base\nlocation".
#include "core/http_wire.hpp"
#include "fuzz_check.hpp"
#include "http/redirect.hpp"
#include "http/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace detail = korvane::http::detail;

namespace {

// A parsed URL names a host and port that its dial address gives back.
void target(std::string_view url) {
  auto t = detail::parseTarget(url);
  (void)detail::redactURL(url);
  if (!t) return;
  FUZZ_CHECK(t->scheme == "http" || t->scheme == "https");
  auto dial = korvane::splitHostPort(t->dialAddress);
  FUZZ_CHECK(dial.has_value());
  FUZZ_CHECK(dial->host == t->host && dial->port == t->port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view base = input.substr(0, newline);
  const std::string_view location = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  target(base);
  target(detail::escapeLoose(base));
  if (auto next = detail::resolveLocation(base, location)) target(*next);
  return 0;
}
