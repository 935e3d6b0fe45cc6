#pragma once
// Shared set-up of the driver tests: simulated modems on loopback addresses of their own, and detections
// of the test's own that look for the web interface on the simulator's port.

#include "core/settings.hpp"
#include "drivers/detection.hpp"
#include "drivers/driver_base.hpp"
#include "event_loop.hpp"
#include "modem_sim.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace korvane::testing {

// The adapter of a simulated modem on loopback: no interface of its own, the simulator's address as
// its gateway.
inline drivers::Adapter adapterAt(const std::string& host) { return drivers::Adapter{.ID = 0, .Interface = {}, .Gateway = host}; }

class DriverTest : public ::testing::Test {
 protected:
  // An OLAX modem is given the credentials the driver reads from the settings.
  static std::unique_ptr<ModemSim> startModem(std::string model, std::vector<std::string> fail = {},
                                              double reconnectDelay = 0.2) {
    const bool olax = model == "olax";
    auto sim = std::make_unique<ModemSim>(ModemSim::Options{
        .model = std::move(model), .host = nextLoopbackHost(), .port = 0, .fail = std::move(fail),
        .reconnectDelay = reconnectDelay, .onReset = {}});
    if (olax) {
      sim->configure(boost::json::serialize(boost::json::object{{"username", GetSettings().olaxUsername},
                                                                {"password", GetSettings().olaxPassword}}));
    }
    return sim;
  }

  // The test's detection over every supported driver that looks for web interfaces on `port`: each
  // simulated modem listens on a port of its own, so there is one per port. It starts with empty tables
  // and keeps what it finds until the test ends. A gateway no driver answered is probed again after the
  // service's own delays unless the test gives shorter ones.
  drivers::Detection& detectionFor(uint16_t port, std::chrono::milliseconds firstRetry = std::chrono::seconds(30),
                                    std::chrono::milliseconds longestRetry = std::chrono::minutes(5)) {
    auto& detection = detections_[port];
    if (!detection) {
      detection = std::make_unique<drivers::Detection>(drivers::Detection::Options{.supportedDrivers = drivers::SupportedDrivers(),
                                                                                  .webPort = port,
                                                                                  .dialFor = {},
                                                                                  .firstRetry = firstRetry,
                                                                                  .longestRetry = longestRetry});
    }
    return *detection;
  }

  Result<std::shared_ptr<drivers::Driver>> pick(const ModemSim& sim) {
    return runOnLoop(detectionFor(sim.port()).PickDriver(adapterAt(sim.host())));
  }

  // Detects the simulated modem; the test fails when no driver is found.
  std::shared_ptr<drivers::Driver> detect(const ModemSim& sim) {
    auto driver = pick(sim);
    EXPECT_TRUE(driver.ok()) << driver.error();
    return driver.ok() ? *driver : nullptr;
  }

 private:
  std::map<uint16_t, std::unique_ptr<drivers::Detection>> detections_;
};

// The lines ("METHOD /path") recorded from index `from` on.
inline std::vector<std::string> linesFrom(const ModemSim& sim, size_t from) {
  auto all = sim.lines();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// The simulator configuration that makes one kind of request fail: "kind=variant".
inline std::string failConfig(std::string_view spec) {
  const size_t eq = spec.find('=');
  return boost::json::serialize(
      boost::json::object{{"fail", boost::json::object{{spec.substr(0, eq), spec.substr(eq + 1)}}}});
}

// A client as a driver of a simulated modem has.
inline http::Client& modemClient() {
  static http::Client client = drivers::NewModemClient();
  return client;
}

inline std::string errorText(const Status& s) { return s.ok() ? "" : s.error().text(); }

template <class T>
std::string errorText(const Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}

}  // namespace korvane::testing
