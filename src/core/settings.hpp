#pragma once
// Fixed endpoints and credentials. Each has a build-time default (a CMake cache variable) that an
// environment variable of the same purpose overrides at start:
//   KORVANE_PUBLIC_IP_ECHO_URL, KORVANE_FALLBACK_DNS, KORVANE_UPDATE_INFO_URL, KORVANE_PRODUCT_SITE,
//   KORVANE_OLAX_USERNAME, KORVANE_OLAX_PASSWORD.
// Credentials are never logged or shown.

#include <string>

namespace korvane {

struct Settings {
  std::string publicIPEchoURL;
  std::string fallbackDNSServer;
  std::string updateInfoURL;
  std::string productSite;
  std::string olaxUsername;
  std::string olaxPassword;
};

// The process-wide settings, read from the environment on first use.
const Settings& GetSettings();

}  // namespace korvane
