#pragma once
// The driver for the OLAX U80, whose web interface takes commands as form posts to
// "goform/goform_set_cmd_process" and answers status queries from "goform/goform_get_cmd_process" with
// JSON. Every use logs in first; the user name and password come from the settings and are never logged.

#include "drivers/driver_base.hpp"
#include "http/client.hpp"

#include <string_view>

namespace korvane::drivers {

inline constexpr const char* kOlaxError = "olax driver error";

// The reply to the status query; a missing key reads as empty.
struct GetCMDResponse {
  std::string HWVersion;  // "hw_version"
  std::string PppStatus;  // "ppp_status"
};

class olaxU80Driver final : public DriverBase {
 public:
  explicit olaxU80Driver(http::Client client) : DriverBase(std::move(client), kOlaxError) {}

 private:
  awaitable<Result<std::string>> queryDeviceName() override;
  awaitable<Status> resetSteps() override;
  // ppp_status "ppp_connected" of the status query.
  awaitable<Result<bool>> IsOnline() override;

  awaitable<Status> sendSetCMD(std::string cmd);
  // Logs in, then sends the connect command.
  awaitable<Status> login();
  awaitable<Result<GetCMDResponse>> getDeviceInfo();
  // Polls once a second until the modem reports its connection up, or 10 seconds have passed.
  awaitable<Status> waitConnected();
};

std::shared_ptr<Driver> NewOlaxU80Driver(http::Client client);

// The modem's wire formats.
namespace olax {

// "goformId=LOGIN&password=<p>&username=<u>", each credential Base64 then form-encoded.
std::string loginCommand(std::string_view username, std::string_view password);

// Form-value percent-encoding: letters, digits and "-_.~" stay, a blank becomes "+", the rest %XX.
std::string formEscape(std::string_view text);

// Whether a command reply's first JSON value is an object whose "result" is the text "0" or "success".
bool commandAccepted(std::string_view body);

// Reads the status query reply: its first JSON value must be an object.
Result<GetCMDResponse> readCMDResponse(std::string_view body);

}  // namespace olax
}  // namespace korvane::drivers
