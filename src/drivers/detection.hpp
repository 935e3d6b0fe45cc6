#pragma once
// Detection: which kind of modem answers behind an adapter, one driver object per adapter (its interface
// and gateway: modems that share a gateway address are told apart by their adapters). The service has
// one detection for the whole process (GetDriverDetection); every detection keeps what it found for its
// own life.
//
// Each adapter is probed on its own: a modem that accepts and never answers holds up the callers that
// wait for that adapter's driver, and nobody else. A modem that comes up late (every modem after a
// reboot of the farm PC) is probed again until it answers.

#include "core/shared_call.hpp"
#include "drivers/driver.hpp"
#include "http/client.hpp"
#include "net/types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::drivers {

// Every kind of driver, in the order detection probes them: NewHuaweiLTEDriver, then NewOlaxU80Driver. A
// Huawei modem answers the first probe, so it never sees the OLAX login.
std::vector<DriverFactory> SupportedDrivers();

// How long an adapter without a driver waits for its next probe after `failedProbes` probes found none:
// `first` after the first, doubling with every further one up to `longest`.
std::chrono::milliseconds retryDelay(int failedProbes, std::chrono::milliseconds first,
                                     std::chrono::milliseconds longest);

class Detection {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Every kind of driver, in the order they are probed.
    std::vector<DriverFactory> supportedDrivers;
    // The modems' web interfaces listen on this port of the gateway address.
    uint16_t webPort = 80;
    // How connections reach the modem behind an adapter (the service ties them to the adapter's
    // interface); empty, or giving an empty function: a plain connect.
    std::function<http::DialFunc(const Adapter&)> dialFor;
    // An adapter no driver answered is probed again no sooner than this after its last probe, the wait
    // doubling with every probe that finds none, up to `longestRetry`.
    std::chrono::milliseconds firstRetry{30'000};
    std::chrono::milliseconds longestRetry{300'000};
  };

  explicit Detection(Options options);
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  // The driver for the modem behind the adapter, or "not found drivers". The adapter is probed at its
  // first call and, while no driver answers, again at later calls once its retry is due;
  // otherwise the answer comes from memory without network traffic. A driver found is kept for good. A
  // call that finds a probe of the adapter running takes that probe's outcome, so two first calls
  // probe once. With `wait`, a call waits at most that long for a probe, then answers "not found
  // drivers" and leaves the probe running; its outcome is kept for the calls after it.
  awaitable<Result<std::shared_ptr<Driver>>> PickDriver(Adapter adapter,
                                                        std::optional<Clock::duration> wait = std::nullopt);

 private:
  struct Slot;
  struct Found;

  std::shared_ptr<Slot> slotOf(const Adapter& adapter);
  // Probes the adapter unless another probe settled it meanwhile, and records the outcome.
  static awaitable<Result<std::shared_ptr<Driver>>> detect(std::shared_ptr<const Options> options,
                                                           std::shared_ptr<Slot> slot, Adapter adapter);
  // The port check, then each kind of driver in turn: the first whose name query succeeds.
  static awaitable<std::optional<Found>> probe(const Options& options, const Adapter& adapter);

  std::shared_ptr<const Options> options_;
  std::mutex mu_;  // guards slots_ only; never held across a probe
  std::map<Adapter, std::shared_ptr<Slot>> slots_;
};

// The process-wide detection: every supported driver, the modems' web interfaces on port 80, each
// adapter's requests tied to its interface, the retry delays of the settings. Created on first use and never destroyed.
Detection& GetDriverDetection();

// GetDriverDetection().PickDriver(adapter, wait).
awaitable<Result<std::shared_ptr<Driver>>> PickDriver(Adapter adapter,
                                                      std::optional<Detection::Clock::duration> wait = std::nullopt);

// The adapter of a device: its interface and its gateway.
Adapter AdapterOf(const net::NetworkDevice& device);

// Whether a TCP connection to `host` on `port`, opened by `dial` (a plain connect when empty), opens
// within 500 milliseconds; it is closed at once.
awaitable<bool> checkPortOpen(http::DialFunc dial, std::string host, uint16_t port);

}  // namespace korvane::drivers
