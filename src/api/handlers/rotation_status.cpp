/*
 * Builds the status answer: adapters that have proxy ports, each with its ports, traffic, last
 * rotation and next timed one. The handler groups the registry's ports by adapter, then
 * adapterStatus assembles one adapter and calls portStatus for each port. The figures come from
 * the IP controller, the metrics, the rotations and the timer, and are read one after another, so
 * the answer is not a snapshot of a single instant.
 */
#include "api/handlers/rotation_handlers.hpp"
#include "api/response.hpp"
#include "api/rotation.hpp"
#include "api/rotation_timer.hpp"
#include "core/metrics.hpp"
#include "drivers/detection.hpp"
#include "net/ip_controller.hpp"
#include "net/network_hw_driver.hpp"
#include "proxy/manager.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <numeric>

namespace korvane::api {
namespace {

using namespace std::chrono_literals;

// A listing waits no longer than this for a modem under detection (as the other listings do).
constexpr auto kDetectionWait = 2s;

// Times go out as Unix seconds; the page shows them in the reader's own time zone.
boost::json::value unixSeconds(std::optional<std::chrono::system_clock::time_point> t) {
  // A missing time goes out as JSON null, so a reader can tell "not known" from a real time.
  if (!t) return nullptr;
  // Fractions of a second are cut off: 1700000000.9 goes out as 1700000000.
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

template <class Array>
auto sum(const Array& counters) {
  // The starting zero has the counters' own value type, since a plain 0 would make the running
  // total an int and narrow large sums. Each counter is loaded separately, so connections that
  // open or close meanwhile may be only partly reflected.
  return std::accumulate(counters.begin(), counters.end(), decltype(counters[0].load()){0},
                         [](auto total, const auto& c) { return total + c.load(std::memory_order_relaxed); });
}

// The public address measured through the port's local address, without measuring anew.
awaitable<boost::json::object> portStatus(const proxy::instance& instance) {
  auto& controller = net::GetIPController();
  auto measured = controller.MeasuredAt(instance.LocalIP, instance.DeviceID);
  boost::json::value publicIP = nullptr;
  // A port without a measurement shows null for both address and time, and GetPublicIP is not
  // called for it. If there is a measurement but the address is empty, only public_ip is null.
  if (measured) {
    Address pub = co_await controller.GetPublicIP(instance.LocalIP, instance.DeviceID);
    if (!pub.empty()) publicIP = pub.String();
  }
  const auto& counters = metrics::GetMetrics().port(instance.Port);
  co_return boost::json::object{
      {"port", instance.Port},
      {"local_ip", instance.LocalIP.String()},
      {"public_ip", publicIP},
      {"measured_at", unixSeconds(measured)},
      {"is_running", instance.IsRunning},
      {"bytes_in", counters.bytesFromClients.load(std::memory_order_relaxed)},
      {"bytes_out", counters.bytesToClients.load(std::memory_order_relaxed)},
      {"open_connections", sum(counters.open)},
      {"total_connections", sum(counters.total)},
      {"rotate_url", "/api/v1/rotate?proxy_port=" + std::to_string(instance.Port)},
  };
}

// Null until a rotation has been recorded for the adapter. The error goes out beside the result
// fields, so a reader should look at both.
boost::json::value lastRotationOf(int32_t deviceID) {
  auto last = GetRotations().last(deviceID);
  if (!last) return nullptr;
  return boost::json::object{
      {"at", unixSeconds(last->at)},
      {"old_ip", last->result.oldIP},
      {"new_ip", last->result.newIP},
      {"changed", last->result.changed},
      {"attempts", last->result.attempts},
      {"seconds", roundedSeconds(last->result.took)},
      {"error", last->error},
  };
}

// The port list must not be empty, because the adapter's address and time are taken from its first
// element. The handler ensures this: it creates an adapter's list only when it has a port to put
// in it.
awaitable<boost::json::object> adapterStatus(const net::NetworkDevice& device, const std::vector<proxy::instance>& ports) {
  auto driver = co_await drivers::PickDriver(drivers::AdapterOf(device), kDetectionWait);
  boost::json::array portList;
  for (const auto& instance : ports) {
    auto port = co_await portStatus(instance);
    portList.push_back(std::move(port));
  }
  // The adapter's address is its first port's.
  boost::json::value publicIP = portList.front().as_object().at("public_ip");
  // Copied out, like the address, before portList is moved into the answer, so the first port
  // keeps its own values.
  boost::json::value measuredAt = portList.front().as_object().at("measured_at");
  co_return boost::json::object{
      {"id", device.ID},
      {"name", device.Name},
      {"has_driver", driver.ok()},
      {"public_ip", std::move(publicIP)},
      {"measured_at", std::move(measuredAt)},
      {"rotating", GetRotations().running(device.ID)},
      {"last_rotation", lastRotationOf(device.ID)},
      {"next_rotation", unixSeconds(nextTimedRotation(device))},
      {"ports", std::move(portList)},
  };
}

}  // namespace

awaitable<void> rotationStatusHandler::ServeHTTP(Response& w, const Request&) {
  auto devices = net::GetNetworkHWDriver().GetNetworkDevices();
  if (!devices) {
    HTTPResponseError(w, 500, devices.error().text());
    co_return;
  }
  // The ports by adapter, each adapter's in port order; adapters by their first port.
  auto instances = proxy::Manager().GetProxyInstances();
  // This one sort gives both orders. Ports 1 on adapter 7, 2 on adapter 4 and 3 on adapter 7
  // produce the order 7, 4, with ports 1 and 3 under adapter 7.
  std::sort(instances.begin(), instances.end(), [](const auto& a, const auto& b) { return a.Port < b.Port; });
  std::vector<int32_t> order;
  std::map<int32_t, std::vector<proxy::instance>> byDevice;
  for (auto& instance : instances) {
    auto& ports = byDevice[instance.DeviceID];
    // An empty list means the adapter is met for the first time, so its ID enters the order once.
    // The map alone would give the adapters by ID.
    if (ports.empty()) order.push_back(instance.DeviceID);
    ports.push_back(std::move(instance));
  }
  boost::json::array adapters;
  for (int32_t id : order) {
    auto device = std::find_if(devices->begin(), devices->end(), [&](const auto& d) { return d.ID == id; });
    if (device == devices->end()) continue;  // gone since its ports opened
    // Adapters are handled one at a time, so waits for modems under detection add up. The device
    // and port list passed by reference belong to this coroutine and are not altered during the
    // loop, so they stay valid while it is suspended.
    auto status = co_await adapterStatus(*device, byDevice[id]);
    adapters.push_back(std::move(status));
  }
  HTTPResponseData(w, 200, adapters);
}

}  // namespace korvane::api
