/*
 * Drives the modem through two web endpoints: sendSetCMD posts form commands and checks that they
 * were accepted, getDeviceInfo reads the hardware version and the connection state. The name query
 * and the reset both log in first, and a login also asks the modem to connect. A reset then sends
 * disconnect, bearer preference and connect, and polls the state for a limited time.
 */
#include "drivers/olax_u80.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

#include <array>

namespace korvane::drivers {
namespace olax {
namespace {

namespace json = boost::json;

// A key's text; missing or null reads as empty, any other kind of value is unreadable.
Result<std::string> stringMember(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Error("json: \"" + std::string(key) + "\" is not a string");
  return std::string(v->get_string());
}

}  // namespace

std::string formEscape(std::string_view text) {
  return percentEncode(
      text, [](unsigned char c) { return isAlnumASCII(c) || c == '-' || c == '_' || c == '.' || c == '~'; }, true);
}

std::string loginCommand(std::string_view username, std::string_view password) {
  // Base64 can contain '+', '/' and '=', which have meanings of their own in a form body, hence
  // the escaping on top. "a" becomes "YQ==", and both '=' are then escaped.
  return "goformId=LOGIN&password=" + formEscape(base64(password)) + "&username=" + formEscape(base64(username));
}

// The modem's replies are read by their first JSON value; anything after it is ignored.
bool commandAccepted(std::string_view body) {
  auto value = parseFirstJSONValue(body);
  if (!value || !value->is_object()) return false;
  const json::value* result = value->get_object().if_contains("result");
  // The result must be a string: {"result":"0"} is accepted, {"result":0} is not.
  if (!result || !result->is_string()) return false;
  const json::string& text = result->get_string();
  return text == "0" || text == "success";
}

Result<GetCMDResponse> readCMDResponse(std::string_view body) {
  auto value = parseFirstJSONValue(body);
  if (!value) return value.error();
  if (!value->is_object()) return Error("json: the status reply is not an object");
  const json::object& object = value->get_object();
  // An absent key passes as empty text, so it is up to the callers to decide what an empty version
  // or state means.
  auto hwVersion = stringMember(object, "hw_version");
  if (!hwVersion) return hwVersion.error();
  auto pppStatus = stringMember(object, "ppp_status");
  if (!pppStatus) return pppStatus.error();
  return GetCMDResponse{std::move(*hwVersion), std::move(*pppStatus)};
}

}  // namespace olax

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 1s;
constexpr auto kPollDeadline = 10s;

constexpr const char* kConnect = "notCallback=true&goformId=CONNECT_NETWORK";
constexpr const char* kDisconnect = "notCallback=true&goformId=DISCONNECT_NETWORK";
constexpr const char* kAutomaticBearer = "goformId=SET_BEARER_PREFERENCE&BearerPreference=NETWORK_auto";

}  // namespace

awaitable<Status> olaxU80Driver::sendSetCMD(std::string cmd) {
  http::Request request = newRequest("POST", endpoint_ + "/goform/goform_set_cmd_process", std::move(cmd));
  request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  request.headers.set("X-Requested-With", "XMLHttpRequest");
  request.headers.set("Accept", "application/json, text/javascript, */*; q=0.01");
  request.headers.set("Origin", endpoint_);
  request.headers.set("User-Agent",
                      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                      "Chrome/124.0.0.0 Safari/537.36");
  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return driverError(kOlaxError, reply.error());
  // A body that cannot be read counts as a refusal, like any other unreadable reply.
  constexpr const char* refused = "olax driver error: device response failure";
  auto body = co_await (*reply)->readAll();
  // The refusal text stands in for the read error, but a time or size limit stays attached as the
  // cause.
  if (!body) co_return driverError(refused, body.error());
  if (!olax::commandAccepted(*body)) co_return Error(refused);
  co_return Status::Ok();
}

awaitable<Status> olaxU80Driver::login() {
  const Settings& settings = GetSettings();
  Status loggedIn = co_await sendSetCMD(olax::loginCommand(settings.olaxUsername, settings.olaxPassword));
  if (!loggedIn) co_return loggedIn;
  // Sent only after an accepted login. Its result is the result of login(), so a refused connect
  // also fails the name query and stops a reset before its commands.
  co_return co_await sendSetCMD(kConnect);
}

awaitable<Result<GetCMDResponse>> olaxU80Driver::getDeviceInfo() {
  auto reply = co_await client_.send(
      newRequest("GET", endpoint_ + "/goform/goform_get_cmd_process?multi_data=1&cmd=hw_version,ppp_status"));
  if (!reply) co_return driverError(kOlaxError, reply.error());
  auto body = co_await (*reply)->readAll();
  if (!body) co_return body.error();
  co_return olax::readCMDResponse(*body);
}

awaitable<Result<std::string>> olaxU80Driver::queryDeviceName() {
  Status loggedIn = co_await login();
  if (!loggedIn) co_return driverError(kOlaxError, loggedIn.error());
  auto info = co_await getDeviceInfo();
  if (!info) co_return driverError(kOlaxError, info.error());
  // An empty version has to fail, because a successful name makes detection accept this driver.
  if (info->HWVersion.empty()) co_return Error(kOlaxError);
  // The search ignores case but the name keeps its spelling: "OLAX U80" is returned as it is,
  // while "U80" becomes "Olax U80".
  if (toLower(info->HWVersion).find("olax") != std::string::npos) co_return info->HWVersion;
  co_return "Olax " + info->HWVersion;
}

awaitable<Result<bool>> olaxU80Driver::IsOnline() {
  auto info = co_await getDeviceInfo();
  if (!info) co_return driverError(kOlaxError, info.error());
  // Needs the exact state, unlike waitConnected, which accepts any state containing "_connected".
  co_return info->PppStatus == "ppp_connected";
}

awaitable<Status> olaxU80Driver::resetSteps() {
  Status loggedIn = co_await login();
  if (!loggedIn) co_return driverError(kOlaxError, loggedIn.error());
  // Every command is sent whatever became of the one before, so the reset always ends with a connect.
  const std::array commands = {kDisconnect, kAutomaticBearer, kConnect};
  for (size_t i = 0; i < commands.size(); ++i) {
    Status sent = co_await sendSetCMD(commands[i]);
    // Failures are only logged, with the command's position from 0 to 2; the outcome of the reset
    // is that of waitConnected.
    if (!sent) log::Println("olax driver error detail #", i, sent.error());
  }
  co_return co_await waitConnected();
}

awaitable<Status> olaxU80Driver::waitConnected() {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kPollDeadline;
  Timer timer(co_await asio::this_coro::executor);
  // With quick replies the polls run at 1 s, 2 s and so on up to 9 s; the tick at 10 s meets the
  // deadline and sends none. If the first poll lasts until 4.5 s, the next starts at 4.5 s and the
  // one after it at 5.5 s.
  for (auto tick = start;;) {
    // Ticks missed during a slow poll collapse into one that is served at once.
    tick = std::max(tick + kPollInterval, std::chrono::steady_clock::now());
    if (tick >= deadline) {
      // If a slow poll has already run past the deadline, this wait completes at once.
      timer.expires_at(deadline);
      co_await timer.async_wait();
      co_return Status::Ok();  // the modem accepted the reset; it has not yet reported its connection
    }
    timer.expires_at(tick);
    co_await timer.async_wait();
    auto info = co_await getDeviceInfo();
    // One failed poll ends the wait with an error; it is not retried at the next tick.
    if (!info) co_return driverError(kOlaxError, info.error());
    // The underscore matters: "ppp_disconnected" contains "connected" but not "_connected", so it
    // keeps the loop going.
    if (info->PppStatus.find("_connected") != std::string::npos) co_return Status::Ok();
  }
}

std::shared_ptr<Driver> NewOlaxU80Driver(http::Client client) {
  return std::make_shared<olaxU80Driver>(std::move(client));
}

}  // namespace korvane::drivers
