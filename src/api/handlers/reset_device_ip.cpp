#include "api/handlers/common.hpp"
#include "api/handlers/handlers.hpp"
#include "api/response.hpp"
#include "api/rotation.hpp"

namespace korvane::api {

awaitable<void> resetDeviceIPHandler::ServeHTTP(Response& w, const Request& r) {
  auto modem = co_await requestedModemOrAnswer(w, r);
  if (!modem) co_return;
  const auto& target = modem->target;
  if (auto wait = GetRotations().cooldownLeft(target.ID); wait.count() > 0) {
    answerCooldown(w, wait);
    co_return;
  }
  Status reset = co_await resetModem(*modem->driver, target);
  if (!reset) {
    answerFailure(w, "Reset device ip error", reset.error());
    co_return;
  }
  GetRotations().noteReset(target);
  // Every adapter is measured again, not only the target, so an address that moved elsewhere
  // meanwhile is picked up as well.
  for (const auto& device : modem->devices) co_await refreshProxyLocalIPs(device);
  HTTPResponseData(w, 200, nullptr);
}

}  // namespace korvane::api
