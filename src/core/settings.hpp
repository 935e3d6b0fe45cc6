#pragma once
// Fixed endpoints and credentials. Each has a build-time default (a CMake cache variable) that the
// configuration file's [settings] may replace and an environment variable of the same purpose overrides:
//   KORVANE_PUBLIC_IP_ECHO_URL, KORVANE_FALLBACK_DNS, KORVANE_UPDATE_INFO_URL, KORVANE_PRODUCT_SITE,
//   KORVANE_OLAX_USERNAME, KORVANE_OLAX_PASSWORD.
// Credentials are never logged or shown.
//
// The delays between probes of a gateway where no modem answered are fixed defaults (30 s, backing off
// to 5 min) that KORVANE_PROBE_RETRY_SECONDS and KORVANE_PROBE_RETRY_MAX_SECONDS override (whole
// seconds, 1 to 86400; any other value keeps the default).

#include <chrono>
#include <string>

namespace korvane {

struct Settings {
  std::string publicIPEchoURL;
  std::string fallbackDNSServer;
  std::string updateInfoURL;
  std::string productSite;
  std::string olaxUsername;
  std::string olaxPassword;
  // Zero where nothing set them (a configuration file has no such keys): a comparison of two Settings
  // read from files must see equal values, not whatever the memory held.
  std::chrono::milliseconds driverProbeRetry{};
  std::chrono::milliseconds driverProbeRetryLongest{};

  bool operator==(const Settings&) const = default;
};

// Each setting from the environment, else from the configuration file's values ("" where the file gives
// none), else the build's default.
Settings resolveSettings(const Settings& fromFile);

// The configuration file's values for GetSettings(); takes effect only before its first call.
void UseSettingsFromFile(Settings fromFile);

// The process-wide settings, read from the environment on first use.
const Settings& GetSettings();

}  // namespace korvane
