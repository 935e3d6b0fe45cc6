#pragma once
// The operator's controls, as read from the configuration file (app/config_file.hpp): who may use the
// proxy ports, the API's token and address, which ports the adapters keep, and the rotation settings.
// Without a file every control is off and the service behaves as it always has.
//
// A Config is never changed once made. The running one is published through LiveConfig; a reload
// publishes a new one, and a reader keeps the one it took for as long as it holds it.

#include "core/address.hpp"
#include "core/allowlist.hpp"
#include "core/settings.hpp"
#include "core/user_list.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Who may use a proxy port.
struct PortAccess {
  UserList users;   // empty: no login asked
  Allowlist allow;  // empty: any client
  bool operator==(const PortAccess&) const = default;
};

// Picks adapters by what identifies a modem across restarts: its interface name and its hardware address
// (hardware_address.hpp). A field left empty matches anything; at least one is set.
struct AdapterMatch {
  std::string interfaceName;
  std::string hardwareAddress;

  bool matches(const std::string& name, const std::string& hardware) const {
    return (interfaceName.empty() || interfaceName == name) && (hardwareAddress.empty() || hardwareAddress == hardware);
  }
  bool operator==(const AdapterMatch&) const = default;
};

// The port numbers an adapter always gets, by the index of its local address.
struct FixedPorts {
  AdapterMatch adapter;
  std::vector<uint32_t> ports;
  bool operator==(const FixedPorts&) const = default;
};

// Settings of the rotation feature (verified resets of a modem's public address).
struct RotationConfig {
  // The least time between two rotations of one modem; zero for none.
  std::chrono::seconds cooldown{0};
  // Rotate every modem this often; zero for never. Adapters and ports may have their own.
  std::chrono::minutes every{0};
  std::vector<std::pair<AdapterMatch, std::chrono::minutes>> everyByAdapter;
  std::map<uint32_t, std::chrono::minutes> everyByPort;
  // Resets tried again when the public address came back unchanged.
  int extraAttempts = 2;
  // How long a modem has to come back online with a measurable address after a reset.
  std::chrono::seconds onlineWait{60};
  // How long a new outbound connection through a rotating modem waits for it to come back.
  std::chrono::seconds dialWait{30};

  // The timer of the adapter: its own, else the one for every modem.
  std::chrono::minutes everyForAdapter(const std::string& name, const std::string& hardware) const;

  bool operator==(const RotationConfig&) const = default;
};

// What is read only at start: a change in the file takes effect at the next start.
struct StartupConfig {
  std::optional<Address> apiListenAddress;  // none: every address
  std::string stateFile;                    // "": port numbers are not kept across restarts
  std::vector<FixedPorts> fixedPorts;
  // Values for the settings of settings.hpp; "" where the file gives none. The environment still wins.
  Settings settings;
  bool operator==(const StartupConfig&) const = default;
};

struct Config {
  std::string source;  // the file it was read from; "" for the built-in defaults
  StartupConfig startup;

  // Applied at once by a reload.
  std::string apiToken;  // "": the API asks for none
  PortAccess allPorts;
  // Ports with settings of their own, each with the all-ports list in place of a list it does not give.
  std::map<uint32_t, PortAccess> ports;
  RotationConfig rotation;

  const PortAccess& accessFor(uint32_t port) const {
    auto it = ports.find(port);
    return it == ports.end() ? allPorts : it->second;
  }
  // The startup fields of `running` replace those of `next`: what cannot change without a restart stays as
  // it is. Returns the file's keys whose new values wait for the next start.
  static std::vector<std::string> keepStartupOf(const Config& running, Config& next);
};

// The configuration in force. Readers on hot paths (every accepted connection, every API request) take
// no lock: load() and store() are atomic operations on a shared pointer.
class LiveConfig {
 public:
  LiveConfig() : current_(std::make_shared<const Config>()) {}
  explicit LiveConfig(std::shared_ptr<const Config> initial) : current_(std::move(initial)) {}

  std::shared_ptr<const Config> load() const { return current_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const Config> next) { current_.store(std::move(next), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const Config>> current_;
};

// The process's configuration: the built-in defaults until the entry point publishes the file's.
LiveConfig& GetLiveConfig();

}  // namespace korvane
