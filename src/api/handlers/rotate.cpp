#include "api/handlers/common.hpp"
#include "api/handlers/rotation_handlers.hpp"
#include "api/response.hpp"
#include "api/rotation.hpp"
#include "drivers/detection.hpp"

#include <boost/json/object.hpp>

namespace korvane::api {

awaitable<void> rotateHandler::ServeHTTP(Response& w, const Request& r) {
  ResetIPRequest req;
  Status bound = co_await BindingRequest(r, req);
  if (!bound) {
    answerFailure(w, "Cannot binding request payload", bound.error());
    co_return;
  }
  auto devices = networkDevicesOrAnswer(w, "Get network devices error");
  if (!devices) co_return;
  auto target = targetDevice(req, *devices);
  if (!target) {
    HTTPResponseError(w, 400, "invalid network device");
    co_return;
  }
  auto driver = co_await drivers::PickDriver(drivers::AdapterOf(*target));
  if (!driver) {
    HTTPResponseError(w, 500, "not found driver");
    co_return;
  }
  auto answer = co_await GetRotations().Rotate(*target, std::move(*driver));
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
  HTTPResponseData(w, 200,
                   boost::json::object{{"old_ip", outcome->oldIP},
                                       {"new_ip", outcome->newIP},
                                       {"changed", outcome->changed},
                                       {"attempts", outcome->attempts},
                                       {"seconds", roundedSeconds(outcome->took)}});
}

}  // namespace korvane::api
