/*
 * Settles each setting once from its sources. UseSettingsFromFile stores the parsed file, and the
 * first GetSettings call resolves and freezes the result, so the file must be handed over before
 * that call; later changes to it or to the environment have no effect.
 */
#include "core/settings.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {
namespace {

Settings& fileSettings() {
  static Settings fromFile;
  return fromFile;
}

// The environment first, then the configuration file, then the build.
std::string pick(const char* name, const std::string& fromFile, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so it can't blank out a setting.
  if (v && *v) return v;
  return fromFile.empty() ? fallback : fromFile;
}

std::chrono::milliseconds secondsFromEnv(const char* name, std::chrono::seconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), seconds);
  // The whole text must be a number from 1 to 86400: "90" gives 90 seconds, while "90s", "0" and
  // "86401" give the fallback.
  if (ec != std::errc() || *end != '\0' || seconds < 1 || seconds > 86400) return fallback;
  return std::chrono::seconds(seconds);
}

}  // namespace

// The two retry intervals come from the environment or the constants here; the file has no say in
// them.
Settings resolveSettings(const Settings& file) {
  return Settings{
      .publicIPEchoURL = pick("KORVANE_PUBLIC_IP_ECHO_URL", file.publicIPEchoURL, KORVANE_DEFAULT_PUBLIC_IP_ECHO_URL),
      .fallbackDNSServer = pick("KORVANE_FALLBACK_DNS", file.fallbackDNSServer, KORVANE_DEFAULT_FALLBACK_DNS),
      .updateInfoURL = pick("KORVANE_UPDATE_INFO_URL", file.updateInfoURL, KORVANE_DEFAULT_UPDATE_INFO_URL),
      .productSite = pick("KORVANE_PRODUCT_SITE", file.productSite, KORVANE_DEFAULT_PRODUCT_SITE),
      .olaxUsername = pick("KORVANE_OLAX_USERNAME", file.olaxUsername, KORVANE_DEFAULT_OLAX_USERNAME),
      .olaxPassword = pick("KORVANE_OLAX_PASSWORD", file.olaxPassword, KORVANE_DEFAULT_OLAX_PASSWORD),
      .driverProbeRetry = secondsFromEnv("KORVANE_PROBE_RETRY_SECONDS", std::chrono::seconds(30)),
      .driverProbeRetryLongest = secondsFromEnv("KORVANE_PROBE_RETRY_MAX_SECONDS", std::chrono::minutes(5)),
  };
}

void UseSettingsFromFile(Settings fromFile) { fileSettings() = std::move(fromFile); }

const Settings& GetSettings() {
  static const Settings settings = resolveSettings(fileSettings());
  return settings;
}

}  // namespace korvane
