#include "proxy/manager.hpp"

#include "core/log.hpp"
#include "core/off_loop.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace korvane::proxy {

std::string instanceKey(int32_t deviceID, int32_t localIpIndex) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d_%d", deviceID, localIpIndex);
  return buf;
}

std::shared_ptr<manager> manager::New(PortLimits limits) {
  return std::shared_ptr<manager>(new manager(limits));
}

uint32_t manager::getPort(bool isIPv6) {
  std::lock_guard lock(mt);
  return nextPort(isIPv6);
}

uint32_t manager::nextPort(bool isIPv6) {
  // The counter keeps growing after the range is used up, so a number is never handed out twice.
  uint32_t& last = isIPv6 ? portStartIPv6 : portStartIPv4;
  uint32_t end = isIPv6 ? portEndIPv6 : portEndIPv4;
  ++last;
  return last < end ? last : 0;
}

void manager::keepPortNumbers(PortAssignments assignments, std::string stateFile) {
  std::lock_guard lock(mt);
  assignments_ = std::move(assignments);
  stateFile_ = std::move(stateFile);
}

void manager::notePresentAdapters(std::vector<AdapterIdentity> present) {
  std::lock_guard lock(mt);
  present_ = std::move(present);
}

uint32_t manager::portFor(const AdapterIdentity& adapter, int32_t index, bool isIPv6) {
  uint32_t port = 0;
  bool save = false;
  {
    std::lock_guard lock(mt);
    if (!assignments_) return nextPort(isIPv6);
    port = assignments_->portFor(adapter, index, isIPv6, present_);
    save = assignments_->takeChanged() && !stateFile_.empty();
  }
  if (save) saveSoon();
  return port;
}

void manager::saveSoon() {
  // The save takes a copy, not the registry: a task that held the registry could drop its last
  // reference on the save thread, after the event loop its ports belong to has gone. Copied and queued
  // under the lock, so the saves run in the order of the records they carry.
  std::lock_guard lock(mt);
  asio::post(offLoopThread(), [records = assignments_->records(), path = stateFile_] {
    if (Status saved = savePortState(path, records); !saved) log::Println("cannot save port numbers to", path, saved.error());
  });
}

void manager::setProxyInstance(int32_t deviceID, int32_t localIpIndex, instance i) {
  std::lock_guard lock(mt);
  proxyInstances[instanceKey(deviceID, localIpIndex)] = std::move(i);
}

void manager::unsetProxyInstance(int32_t deviceID, int32_t localIpIndex) {
  std::lock_guard lock(mt);
  proxyInstances.erase(instanceKey(deviceID, localIpIndex));
}

instance manager::GetProxyInstance(int32_t deviceID, int32_t localIpIndex) {
  std::lock_guard lock(mt);
  auto it = proxyInstances.find(instanceKey(deviceID, localIpIndex));
  return it == proxyInstances.end() ? instance{} : it->second;
}

void manager::SetProxyLocalIP(int32_t deviceID, int32_t localIpIndex, const Address& localIp) {
  // Two locked steps: a concurrent update of the same key may land in between; the last write wins.
  instance copy = GetProxyInstance(deviceID, localIpIndex);
  if (copy.LocalIP.String() == localIp.String()) return;
  copy.LocalIP = localIp;
  setProxyInstance(deviceID, localIpIndex, std::move(copy));
}

std::vector<instance> manager::GetProxyInstances() {
  std::lock_guard lock(mt);
  std::vector<instance> out;
  out.reserve(proxyInstances.size());
  for (const auto& [key, i] : proxyInstances) out.push_back(i);
  return out;
}

manager& Manager() {
  // A function-local static is created once even when several threads call first.
  static const std::shared_ptr<manager> globalManager = manager::New();
  return *globalManager;
}

}  // namespace korvane::proxy
