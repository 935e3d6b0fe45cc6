#pragma once
// A simulated modem (lab/modem_sim.py) run as a child process on a loopback address, and the requests it
// recorded. The child is ended by its PID when the fixture goes.

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order, names as sent
  std::string body;

  // Every value of the header, its name matched without regard to case.
  std::vector<std::string> headerValues(std::string_view name) const;
  // "METHOD /path"
  std::string line() const { return method + " " + path; }
};

class ModemSim {
 public:
  struct Options {
    std::string model;                // "e3372", "e3276" or "olax"
    std::string host = "127.0.0.1";  // the gateway address the test uses
    uint16_t port = 0;                // 0: a free port
    std::vector<std::string> fail;    // "kind=variant"
    double reconnectDelay = 0.2;      // seconds from an accepted reset to the modem being online
    std::string onReset;              // command run once a reset has taken effect
  };

  explicit ModemSim(Options options);
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // "http://host:port", what a driver uses as its endpoint.
  std::string endpoint() const;

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // "METHOD /path" of every request received so far.
  std::vector<std::string> lines() const;

  // Merges a JSON object into the simulator's configuration (see lab/modem_sim.py).
  void configure(std::string_view json);
  boost::json::object state() const;

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body) const;

  std::string host_;
  uint16_t port_ = 0;
  std::string recordPath_;
  pid_t pid_ = -1;
};

// A loopback address of its own for each simulated modem of a test: 127.0.0.<n>, n counting from 20.
std::string nextLoopbackHost();

// A port on `host` that nothing listens on (found by binding it and letting it go).
uint16_t closedPort(const std::string& host);

}  // namespace korvane::testing
