#pragma once
// Verified rotation of a modem's public address. A modem acknowledges a reset long before it has a new
// address, and carriers often hand a redialling modem its old one back; so a rotation measures the
// address before, resets the modem, waits until the modem says it is online and the address can be
// measured again, and resets once more while the address came back unchanged.
//
// One rotation of a modem runs at a time: whoever asks while one runs shares its run and its answer.
// Rotations of different modems run side by side. While a modem rotates, new connections through its
// ports wait for it (net/rotation_gate.hpp) rather than fail during the redial.

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/shared_call.hpp"
#include "drivers/driver.hpp"
#include "net/types.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace korvane::api {

struct RotationResult {
  std::string oldIP;  // "" when it could not be measured before
  std::string newIP;
  bool changed = false;
  int attempts = 0;  // resets sent
  std::chrono::milliseconds took{0};
};

// How the last rotation of a modem ended.
struct LastRotation {
  std::chrono::system_clock::time_point at;  // when it ended
  RotationResult result;
  std::string error;  // "" when it gave the modem a new address
};

// A rotation asked for inside the cooldown: the time left until one may start.
struct CooldownLeft {
  std::chrono::seconds wait;
};

class Rotations {
 public:
  using Clock = std::chrono::steady_clock;

  // Rotates the modem behind `device` through `driver`, or joins the rotation of it in progress. A
  // result whose address did not change, or a modem that failed or did not come back, is an error whose
  // text says so. Refused with the time left when the last rotation or reset of the modem ended less
  // than the cooldown ago and none is running.
  awaitable<std::variant<CooldownLeft, Result<RotationResult>>> Rotate(net::NetworkDevice device,
                                                                       std::shared_ptr<drivers::Driver> driver);

  // The time left of the modem's cooldown; zero when a rotation or reset may start now.
  std::chrono::seconds cooldownLeft(int32_t deviceID);
  // A plain reset of the modem (acknowledged, not verified) ended now: it counts for the cooldown.
  void noteReset(const net::NetworkDevice& device);

  bool running(int32_t deviceID);
  std::optional<LastRotation> last(int32_t deviceID);
  // When the last rotation or reset of the modem ended; none before the first.
  std::optional<Clock::time_point> lastEnd(int32_t deviceID);

 private:
  struct Modem {
    SharedCall<RotationResult> run;
    // Guarded by Rotations::mu_.
    std::optional<LastRotation> last;
    std::optional<Clock::time_point> lastEnd;
  };

  std::shared_ptr<Modem> modemOf(int32_t deviceID);
  std::chrono::seconds cooldownLeftLocked(const Modem& modem) const;
  awaitable<Result<RotationResult>> rotate(net::NetworkDevice device, std::shared_ptr<drivers::Driver> driver);
  // Logs the rotation, counts it, and keeps it as the modem's last.
  void record(const net::NetworkDevice& device, const RotationResult& result, const std::string& error);

  std::mutex mu_;  // guards the map and the fields of its entries that say so; never held while calling out
  std::map<int32_t, std::shared_ptr<Modem>> modems_;
};

// The process's rotations.
Rotations& GetRotations();

// "12.3": a rotation's duration in seconds to a tenth, as the API writes it.
double roundedSeconds(std::chrono::milliseconds took);

}  // namespace korvane::api
