/*
 * Resets the modem by reading its network mode and writing the other of two fixed settings. The
 * page that gives the token also sets the session cookie, so getVerifyToken comes first: the mode
 * query needs the cookie, and the write needs both. Every failure ends the reset with an error.
 */
#include "drivers/huawei_lte.hpp"

namespace korvane::drivers {
namespace {

// Only the start of the token page is searched; the tags sit in its head.
constexpr size_t kTokenPageLimit = 1024;

// The two settings every reset switches between.
constexpr std::string_view kModeLTEOnly = "03";
constexpr std::string_view kLTEBandLTEOnly = "7FFFFFFFFFFFFFFF";
constexpr std::string_view kModeAuto = "00";
constexpr std::string_view kLTEBandAuto = "80800C5";

std::string sessionCookie(const std::string& sessionID) { return "SessionID=" + sessionID; }

}  // namespace

awaitable<Status> huaweiLteE3372::ResetIP(http::Client& client, std::string endpoint) {
  auto verify = co_await getVerifyToken(client, endpoint);
  if (!verify) co_return verify.error();
  auto mode = co_await getCurrentNetMode(client, endpoint, verify->sessionID);
  if (!mode) co_return mode.error();
  // The write has to differ from the present mode to have an effect. "03" is answered with "00"
  // and band 80800C5; "00", an empty mode or anything else is answered with "03" and band
  // 7FFFFFFFFFFFFFFF. Successive resets therefore alternate between the two.
  const bool lteOnly = *mode == kModeLTEOnly;
  auto written = co_await setNetMode(client, endpoint, verify->token, lteOnly ? kModeAuto : kModeLTEOnly,
                                     lteOnly ? kLTEBandAuto : kLTEBandLTEOnly, verify->sessionID);
  // Only success matters here; the token handed back is dropped, since each reset fetches its own.
  if (!written) co_return written.error();
  co_return Status::Ok();
}

awaitable<Result<huaweiLteE3372::VerifyToken>> huaweiLteE3372::getVerifyToken(http::Client& client,
                                                                             const std::string& endpoint) {
  auto reply = co_await client.send(newRequest("GET", huawei::apiURL(endpoint, "html/content.html")));
  if (!reply) co_return reply.error();
  auto start = co_await (*reply)->readUpTo(kTokenPageLimit);
  if (!start) co_return start.error();
  auto tokens = huawei::findCSRFTokens(*start);
  // The second token on the page is the one used, so a page start with fewer than two complete
  // tags is a failure.
  if (tokens.size() < 2) co_return Error("huaweiLTE cannot get token");
  // Without a SessionID cookie the session stays empty, and later requests carry "SessionID=" with
  // no value.
  co_return VerifyToken{std::move(tokens[1]), huawei::sessionIDFromSetCookies((*reply)->headers.values("Set-Cookie"))};
}

awaitable<Result<std::string>> huaweiLteE3372::getCurrentNetMode(http::Client& client, const std::string& endpoint,
                                                                 const std::string& sessionID) {
  http::Request request = newRequest("GET", huawei::apiURL(endpoint, "api/net/net-mode"));
  request.headers.set("Cookie", sessionCookie(sessionID));
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return reply.error();
  auto body = co_await (*reply)->readAll();
  // Keeps the cause if it was a limit, so that the driver, wrapping this error in turn, has it at
  // hand.
  if (!body) co_return driverError("huaweiLTE cannot get current network mode", body.error());
  auto fields = huawei::readResponseFields(*body, {"NetworkMode"});
  if (!fields) co_return Error("huaweiLTE cannot get current network mode");
  co_return std::move((*fields)[0]);
}

awaitable<Result<std::string>> huaweiLteE3372::setNetMode(http::Client& client, const std::string& endpoint,
                                                          const std::string& token, std::string_view mode,
                                                          std::string_view lteBand, const std::string& sessionID) {
  std::string elements = "<request><NetworkMode>";
  elements += mode;
  elements += "</NetworkMode><NetworkBand>2000000680380</NetworkBand><LTEBand>";
  elements += lteBand;
  elements += "</LTEBand></request>";
  http::Request request =
      newRequest("POST", huawei::apiURL(endpoint, "api/net/net-mode"), huawei::requestBody(elements));
  request.headers.set(huawei::kTokenHeader, token);
  request.headers.set("Cookie", sessionCookie(sessionID));
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return reply.error();
  const char* notReset = "huaweiLTE cannot reset ip";
  if ((*reply)->status != 200) co_return Error(notReset);
  auto body = co_await (*reply)->readAll();
  if (!body) co_return driverError(notReset, body.error());
  auto ack = huawei::readAcknowledgement(*body);
  // An unreadable reply and an answer other than "OK" end in the same error.
  if (!ack || *ack != "OK") co_return Error(notReset);
  // A missing header gives an empty string, not an error: the modem has already acknowledged the
  // change.
  co_return (*reply)->headers.get("__RequestVerificationToken").value_or("");
}

}  // namespace korvane::drivers
