/*
 * Runs a verified rotation for the modem a request names and reports its result. The answer from
 * Rotate is either the cooldown still left or a result, which itself holds an error or the
 * finished rotation, so the cooldown has to be ruled out before the result is read.
 */
#include "api/handlers/common.hpp"
#include "api/handlers/rotation_handlers.hpp"
#include "api/response.hpp"
#include "api/rotation.hpp"

#include <boost/json/object.hpp>

namespace korvane::api {

awaitable<void> rotateHandler::ServeHTTP(Response& w, const Request& r) {
  auto modem = co_await requestedModemOrAnswer(w, r);
  if (!modem) co_return;
  auto answer = co_await GetRotations().Rotate(modem->target, std::move(modem->driver));
  if (const auto* cooldown = std::get_if<CooldownLeft>(&answer)) {
    answerCooldown(w, cooldown->wait);
    co_return;
  }
  // The rotation logged how it ended.
  const auto& outcome = std::get<Result<RotationResult>>(answer);
  if (!outcome) {
    HTTPResponseError(w, 500, outcome.error().text());
    co_return;
  }
  // The changed flag is passed on as reported: a result where it is false still answers 200.
  HTTPResponseData(w, 200,
                   boost::json::object{{"old_ip", outcome->oldIP},
                                       {"new_ip", outcome->newIP},
                                       {"changed", outcome->changed},
                                       {"attempts", outcome->attempts},
                                       {"seconds", roundedSeconds(outcome->took)}});
}

}  // namespace korvane::api
