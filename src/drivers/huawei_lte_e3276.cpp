/*
 * Resets the modem with three POSTs that carry one token fetched at the start: data switch 0,
 * network registration, data switch 1. Each goes through postAcknowledged, and the next is sent
 * only after the modem has answered "OK". The first failure ends the sequence and is returned.
 */
#include "drivers/huawei_lte.hpp"

namespace korvane::drivers {

awaitable<Status> huaweiLteE3276::ResetIP(http::Client& client, std::string endpoint) {
  // The token reply stays open until the strategy returns.
  auto reply = co_await client.send(newRequest("GET", huawei::apiURL(endpoint, "api/webserver/token")));
  if (!reply) co_return driverError(kHuaweiError, reply.error());
  auto body = co_await (*reply)->readAll();
  if (!body) co_return body.error();
  auto fields = huawei::readResponseFields(*body, {"token"});
  if (!fields) co_return fields.error();
  // Refers into `fields`, which lives in this coroutine's frame until the last step is done, so
  // the steps can take the token by reference across their suspensions.
  const std::string& token = (*fields)[0];

  Status off = co_await dataSwitch(client, 0, endpoint, token);
  if (!off) co_return off;
  Status registered = co_await registerNetwork(client, token, endpoint);
  if (!registered) co_return registered;
  co_return co_await dataSwitch(client, 1, endpoint, token);
}

awaitable<Status> huaweiLteE3276::dataSwitch(http::Client& client, int mode, const std::string& endpoint,
                                             const std::string& token) {
  // The element text is a temporary passed as a view. Awaiting in the same expression keeps it
  // alive until the request is finished.
  co_return co_await postAcknowledged(client, huawei::apiURL(endpoint, "api/dialup/mobile-dataswitch"),
                                      "<request><dataswitch>" + std::to_string(mode) + "</dataswitch></request>",
                                      token);
}

awaitable<Status> huaweiLteE3276::registerNetwork(http::Client& client, const std::string& token,
                                                  const std::string& endpoint) {
  co_return co_await postAcknowledged(client, huawei::apiURL(endpoint, "api/net/register"),
                                      "<request><Mode>0</Mode><Plmn></Plmn><Rat></Rat></request>", token);
}

awaitable<Status> huaweiLteE3276::postAcknowledged(http::Client& client, std::string url, std::string_view elements,
                                                   const std::string& token) {
  http::Request request = newRequest("POST", std::move(url), huawei::requestBody(elements));
  request.headers.add(huawei::kTokenHeader, token);
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return reply.error();
  auto body = co_await (*reply)->readAll();
  if (!body) co_return body.error();
  auto ack = huawei::readAcknowledgement(*body);
  if (!ack) co_return ack.error();
  // The comparison is exact, so an empty acknowledgement or one with extra whitespace counts as a
  // refusal.
  if (*ack != "OK") co_return Error("change mobile data status error");
  co_return Status::Ok();
}

}  // namespace korvane::drivers
