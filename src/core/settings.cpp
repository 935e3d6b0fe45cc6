#include "core/settings.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::chrono::milliseconds secondsFromEnv(const char* name, std::chrono::seconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), seconds);
  if (ec != std::errc() || *end != '\0' || seconds < 1 || seconds > 86400) return fallback;
  return std::chrono::seconds(seconds);
}

Settings load() {
  return Settings{
      .publicIPEchoURL = fromEnv("KORVANE_PUBLIC_IP_ECHO_URL", KORVANE_DEFAULT_PUBLIC_IP_ECHO_URL),
      .fallbackDNSServer = fromEnv("KORVANE_FALLBACK_DNS", KORVANE_DEFAULT_FALLBACK_DNS),
      .updateInfoURL = fromEnv("KORVANE_UPDATE_INFO_URL", KORVANE_DEFAULT_UPDATE_INFO_URL),
      .productSite = fromEnv("KORVANE_PRODUCT_SITE", KORVANE_DEFAULT_PRODUCT_SITE),
      .olaxUsername = fromEnv("KORVANE_OLAX_USERNAME", KORVANE_DEFAULT_OLAX_USERNAME),
      .olaxPassword = fromEnv("KORVANE_OLAX_PASSWORD", KORVANE_DEFAULT_OLAX_PASSWORD),
      .driverProbeRetry = secondsFromEnv("KORVANE_PROBE_RETRY_SECONDS", std::chrono::seconds(30)),
      .driverProbeRetryLongest = secondsFromEnv("KORVANE_PROBE_RETRY_MAX_SECONDS", std::chrono::minutes(5)),
  };
}

}  // namespace

const Settings& GetSettings() {
  static const Settings settings = load();
  return settings;
}

}  // namespace korvane
