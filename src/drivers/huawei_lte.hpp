#pragma once
// The driver for Huawei HiLink LTE modems (E3276, E3372), whose web interface answers XML documents
// under "api/". The display name comes from the device information; a reset goes through one of two
// per-model strategies chosen by that name. Nothing here logs: callers log what they receive.

#include "drivers/driver_base.hpp"
#include "http/client.hpp"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace korvane::drivers {

inline constexpr const char* kHuaweiError = "huawei lte driver error";

// A per-model way to reset a Huawei modem's mobile connection through the modem's client. The
// strategies are shared by every Huawei driver and keep nothing between calls.
class iHuaweiLte {
 public:
  virtual ~iHuaweiLte() = default;
  virtual awaitable<Status> ResetIP(http::Client& client, std::string endpoint) = 0;
};

class huaweiLTEDriver final : public DriverBase {
 public:
  explicit huaweiLTEDriver(http::Client client) : DriverBase(std::move(client), kHuaweiError) {}

 private:
  awaitable<Result<std::string>> queryDeviceName() override;
  awaitable<Status> resetSteps() override;
  // ConnectionStatus 901 of the monitoring status.
  awaitable<Result<bool>> IsOnline() override;
  std::string getAPIUrl(std::string_view path) const;
};

// Mobile data off, a fresh network registration, mobile data on; one token for all three.
class huaweiLteE3276 final : public iHuaweiLte {
 public:
  awaitable<Status> ResetIP(http::Client& client, std::string endpoint) override;

 private:
  awaitable<Status> dataSwitch(http::Client& client, int mode, const std::string& endpoint, const std::string& token);
  awaitable<Status> registerNetwork(http::Client& client, const std::string& token, const std::string& endpoint);
  awaitable<Status> postAcknowledged(http::Client& client, std::string url, std::string_view elements,
                                     const std::string& token);
};

// Flips the network mode between two fixed settings, which makes the modem leave and re-enter the
// mobile network. Needs a token and a session cookie taken from one of the modem's web pages.
class huaweiLteE3372 final : public iHuaweiLte {
 public:
  awaitable<Status> ResetIP(http::Client& client, std::string endpoint) override;

  struct VerifyToken {
    std::string token;
    std::string sessionID;
  };

 private:
  awaitable<Result<VerifyToken>> getVerifyToken(http::Client& client, const std::string& endpoint);
  awaitable<Result<std::string>> getCurrentNetMode(http::Client& client, const std::string& endpoint,
                                                   const std::string& sessionID);
  // The new token the modem hands back.
  awaitable<Result<std::string>> setNetMode(http::Client& client, const std::string& endpoint,
                                            const std::string& token, std::string_view mode,
                                            std::string_view lteBand, const std::string& sessionID);
};

// The two strategy objects, shared by all Huawei drivers.
iHuaweiLte& huaweiLteE3276Singleton();
iHuaweiLte& huaweiLteE3372Singleton();

std::shared_ptr<Driver> NewHuaweiLTEDriver(http::Client client);

// The modem's documents and request bodies, shared by the driver and its strategies.
namespace huawei {

// ConnectionStatus of api/monitoring/status while the mobile connection is up (900 connecting,
// 902 disconnected, others for the ways a dial-up fails).
inline constexpr std::string_view kConnected = "901";

// The token header goes on the wire in lower case; the modem compares header names without case.
inline constexpr const char* kTokenHeader = "__requestverificationtoken";

// "endpoint/path".
std::string apiURL(std::string_view endpoint, std::string_view path);

// The XML declaration followed at once by the element part.
std::string requestBody(std::string_view elements);

// The texts of the named children of a "response" document, in the order asked; a missing child reads
// as empty. Fails with the XML reader's text when the document is unreadable or its root is another.
Result<std::vector<std::string>> readResponseFields(std::string_view xml,
                                                    std::initializer_list<std::string_view> names);

// The character data directly inside "response", exactly as sent.
Result<std::string> readAcknowledgement(std::string_view xml);

// The tokens of the page's csrf_token meta tags, in page order.
std::vector<std::string> findCSRFTokens(std::string_view page);

// The value of the last cookie named exactly "SessionID" among Set-Cookie values, else empty.
std::string sessionIDFromSetCookies(const std::vector<std::string>& setCookies);

}  // namespace huawei
}  // namespace korvane::drivers
