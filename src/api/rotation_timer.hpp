#pragma once
// Timed rotation: a modem with a timer is rotated (verified, rotation.hpp) once its last rotation or
// reset is that old, or, before its first, once the timer has run that long. A modem that is rotating
// when its timer falls due is left to that rotation, which restarts the count.

#include "core/asio.hpp"
#include "core/config.hpp"
#include "net/types.hpp"

#include <chrono>
#include <optional>

namespace korvane::api {

// The timer of the adapter's modem: the shortest of its ports' own, else the adapter's own, else the
// one for every modem; zero for none.
std::chrono::minutes timerIntervalFor(const net::NetworkDevice& device, const RotationConfig& config);

// When the timer will next rotate the adapter's modem; none without a timer or before the timer task runs.
std::optional<std::chrono::system_clock::time_point> nextTimedRotation(const net::NetworkDevice& device);

// Looks every few seconds for modems whose timer is due and rotates each in a task of its own, so a
// slow modem holds up no other. Runs until the process ends.
awaitable<void> RotationTimerLoop();

}  // namespace korvane::api
