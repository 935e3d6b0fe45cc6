#include "api/handlers/common.hpp"
#include "api/handlers/handlers.hpp"
#include "api/response.hpp"
#include "api/rotation.hpp"
#include "drivers/detection.hpp"

namespace korvane::api {

awaitable<void> resetDeviceIPHandler::ServeHTTP(Response& w, const Request& r) {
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
  if (auto wait = GetRotations().cooldownLeft(target->ID); wait.count() > 0) {
    answerCooldown(w, wait);
    co_return;
  }
  Status reset = co_await resetModem(**driver, *target);
  if (!reset) {
    answerFailure(w, "Reset device ip error", reset.error());
    co_return;
  }
  GetRotations().noteReset(*target);
  // Every adapter is measured again, not only the target, so an address that moved elsewhere
  // meanwhile is picked up as well.
  for (const auto& device : *devices) co_await refreshProxyLocalIPs(device);
  HTTPResponseData(w, 200, nullptr);
}

}  // namespace korvane::api
