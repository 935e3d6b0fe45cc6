#pragma once
// The routes of verified and timed rotation, beside the reset routes of handlers.hpp.

#include "api/message.hpp"

namespace korvane::api {

// GET and POST "/api/v1/rotate" with "device_id" or "proxy_port" bound as for the reset routes: a
// verified rotation (rotation.hpp). Answers the old and new address, whether it changed, the resets it
// took and its seconds; 429 with Retry-After inside the cooldown.
class rotateHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

// GET "/api/v1/status": per adapter with proxy ports, its public address and when it was measured,
// whether it rotates now, its last rotation and next timed one, and per port its traffic.
class rotationStatusHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(Response& w, const Request& r) override;
};

}  // namespace korvane::api
