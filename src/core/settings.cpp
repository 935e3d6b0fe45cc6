#include "core/settings.hpp"

#include <cstdlib>

namespace korvane {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

Settings load() {
  return Settings{
      .publicIPEchoURL = fromEnv("KORVANE_PUBLIC_IP_ECHO_URL", KORVANE_DEFAULT_PUBLIC_IP_ECHO_URL),
      .fallbackDNSServer = fromEnv("KORVANE_FALLBACK_DNS", KORVANE_DEFAULT_FALLBACK_DNS),
      .updateInfoURL = fromEnv("KORVANE_UPDATE_INFO_URL", KORVANE_DEFAULT_UPDATE_INFO_URL),
      .productSite = fromEnv("KORVANE_PRODUCT_SITE", KORVANE_DEFAULT_PRODUCT_SITE),
      .olaxUsername = fromEnv("KORVANE_OLAX_USERNAME", KORVANE_DEFAULT_OLAX_USERNAME),
      .olaxPassword = fromEnv("KORVANE_OLAX_PASSWORD", KORVANE_DEFAULT_OLAX_PASSWORD),
  };
}

}  // namespace

const Settings& GetSettings() {
  static const Settings settings = load();
  return settings;
}

}  // namespace korvane
