#pragma once
// The registry of proxy ports: one `instance` per (adapter ID, local-address index), the two port ranges
// it hands numbers out of, and the limits of the ports it opens. One process-wide registry, reached
// through Manager(); tests make registries of their own with manager::New().
//
// A registry is always shared-owned: the tasks of every port it opens hold it, so it lives as long as
// the last of them, whoever made it.

#include "core/address.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"
#include "proxy/port_limits.hpp"
#include "proxy/port_state.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::proxy {

struct instance {
  Address LocalIP;
  uint32_t Port = 0;
  std::string DeviceName;
  int32_t DeviceID = 0;
  Address DeviceGateway;
  std::function<Status()> CloseFunc;
  bool IsRunning = false;
};

// "%d_%d": adapter 12, index 0 gives "12_0".
std::string instanceKey(int32_t deviceID, int32_t localIpIndex);

class manager : public std::enable_shared_from_this<manager> {
 public:
  // An empty registry whose ranges start at their first number; the ports it opens have `limits`.
  static std::shared_ptr<manager> New(PortLimits limits = {});
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // The next port number of the family: 10001..19999 for IPv4, 20001..29999 for IPv6, then 0 for good.
  uint32_t getPort(bool isIPv6);

  // From now on ports take their numbers from `assignments` (port_state.hpp) instead of the counter, and
  // every number handed out or moved is saved to `stateFile` ("" for none) on the off-loop thread.
  void keepPortNumbers(PortAssignments assignments, std::string stateFile);
  // The adapters of the running reconciliation pass: a re-plugged modem never takes the numbers of one
  // of them.
  void notePresentAdapters(std::vector<AdapterIdentity> present);

  void setProxyInstance(int32_t deviceID, int32_t localIpIndex, instance i);
  void unsetProxyInstance(int32_t deviceID, int32_t localIpIndex);
  // A copy of the entry, or the zero record (IsRunning false, Port 0) when there is none.
  instance GetProxyInstance(int32_t deviceID, int32_t localIpIndex);
  // Records a new local address when its text differs from the recorded one; every other field stays.
  void SetProxyLocalIP(int32_t deviceID, int32_t localIpIndex, const Address& localIp);
  // Copies of all entries, in no defined order.
  std::vector<instance> GetProxyInstances();

  // Opens the proxy port of (deviceID, localIpIndex) unless it runs already: one TCP port on every address
  // of the machine serving HTTP proxy requests and SOCKS5, whose outbound connections leave from the
  // entry's current LocalIP. Returns once the port is open (or has failed, with a log line); serving goes
  // on in tasks on ioContext() for the life of the process; they hold this registry. Note the order: index
  // first, adapter second.
  // `hardwareAddress` is the adapter's (hardware_address.hpp), "" for none; with kept port numbers it
  // and the device name pick the port's number.
  void StartHTTPProxyServer(int32_t localIpIndex, int32_t deviceID, const Address& localIP, const Address& gateway,
                            const std::string& deviceName, const std::string& hardwareAddress = "");

 private:
  explicit manager(PortLimits limits) : limits_(limits) {}

  // The number of the adapter's port at `index`: the kept one, or the counter's next without kept numbers.
  uint32_t portFor(const AdapterIdentity& adapter, int32_t index, bool isIPv6);
  uint32_t nextPort(bool isIPv6);  // the counter; the caller holds `mt`
  // Writes the records as they are now, off the event loop; saves run one at a time in the order they
  // were asked for, so the last one leaves the last records.
  void saveSoon();

  uint32_t portStartIPv4 = 10000;
  uint32_t portEndIPv4 = 20000;
  uint32_t portStartIPv6 = 20000;
  uint32_t portEndIPv6 = 30000;
  std::map<std::string, instance> proxyInstances;
  std::optional<PortAssignments> assignments_;
  std::string stateFile_;
  std::vector<AdapterIdentity> present_;
  std::mutex mt;
  const PortLimits limits_;
};

// The process-wide registry, created on first use.
manager& Manager();

}  // namespace korvane::proxy
