#pragma once
// Port numbers that survive restarts. Every proxy port is recorded under what identifies its modem
// across restarts and re-plugs (the interface name and the hardware address) and the index of its local
// address, and gets the same number when it opens again. The records are kept in a state file (JSON),
// replaced atomically whenever a number is handed out; a damaged file is set aside and the service
// starts with none.

#include "core/config.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::proxy {

// What identifies a modem across restarts and re-plugs.
struct AdapterIdentity {
  std::string interfaceName;
  std::string hardwareAddress;  // hardware_address.hpp; "" for an interface without one
  bool operator==(const AdapterIdentity&) const = default;
};

struct PortRecord {
  std::string interfaceName;
  std::string hardwareAddress;  // hardware_address.hpp; "" for an interface without one
  int32_t index = 0;
  uint32_t port = 0;
  bool operator==(const PortRecord&) const = default;
};

// Hands out port numbers. Not thread-safe: its owner guards it (the registry's lock).
class PortAssignments {
 public:
  explicit PortAssignments(std::vector<PortRecord> records = {}, std::vector<FixedPorts> fixed = {});

  // The port of the adapter's address at `index`, recorded for the next start:
  // 1. a number the configuration fixes for it, whatever was recorded (a record of another adapter
  //    holding that number loses it and gets a new one when it next opens);
  // 2. the number recorded for the same interface name, hardware address and index;
  // 3. the number recorded for the same hardware address and index under another interface name (the
  //    modem was re-plugged and renamed), when that hardware address belongs to one recorded adapter only
  //    (several sticks of one model often share one), no adapter of `present` is the recorded one, and
  //    no other adapter took the record in this run;
  // 4. the lowest number of the family's range (10001-19999 for IPv4, 20001-29999 for IPv6) that no record
  //    and no fixed port holds, or 0 when there is none.
  // `present` lists the adapters of the running pass, so that a re-plugged modem never takes the record of
  // one that is still there.
  uint32_t portFor(const AdapterIdentity& adapter, int32_t index, bool isIPv6,
                   const std::vector<AdapterIdentity>& present = {});

  const std::vector<PortRecord>& records() const { return records_; }
  // Whether a number was handed out or moved since the last call; the owner then saves the records.
  bool takeChanged();

 private:
  std::optional<uint32_t> fixedPort(const AdapterIdentity& adapter, int32_t index) const;
  bool isFixed(uint32_t port) const;
  bool taken(uint32_t port) const;
  // The record of the adapter's index found by rules 2 and 3, or none.
  std::optional<size_t> recorded(const AdapterIdentity& adapter, int32_t index, const std::vector<AdapterIdentity>& present) const;
  uint32_t assign(size_t record, const AdapterIdentity& adapter, uint32_t port);

  std::vector<PortRecord> records_;
  std::vector<FixedPorts> fixed_;
  std::vector<bool> claimed_;  // per record: handed out in this run
  bool changed_ = false;
};

// The state file's text: {"version":1,"ports":[{"interface":..,"hardware_address":..,"index":..,"port":..}]}.
std::string encodePortState(const std::vector<PortRecord>& records);
// The records, or why the text is no state file (not JSON, wrong shape, a port out of range or twice).
Result<std::vector<PortRecord>> decodePortState(std::string_view text);

struct LoadedPortState {
  std::vector<PortRecord> records;
  // Empty when the file was read or did not exist; else what was wrong with it and where it went.
  std::string problem;
};
// Reads the state file. A file that cannot be read or decoded is renamed to "<path>.damaged-<time>" so
// that it is neither lost nor read again, and the service starts with no records.
LoadedPortState loadPortState(const std::string& path);
Status savePortState(const std::string& path, const std::vector<PortRecord>& records);

}  // namespace korvane::proxy
