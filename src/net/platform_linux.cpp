#ifndef _WIN32
#include "net/platform.hpp"

#include "core/hardware_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace korvane::net {
namespace {

Error systemError(const char* call) {
  return Error(std::string(call) + ": " + std::strerror(errno), std::error_code(errno, std::generic_category()));
}

// IPv4 addresses carrying a label ("eth0:1") are reported under the label; they belong to "eth0".
std::string_view baseName(std::string_view ifaName) { return ifaName.substr(0, ifaName.find(':')); }

Address fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return Address::fromBytes(std::span(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4)).to16();
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return Address::fromBytes(std::span(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
  }
  return {};
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

Result<IfaddrsPtr> readIfaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return systemError("getifaddrs");
  return IfaddrsPtr(list);
}

// The IPv4 routing table of the process's network namespace.
std::ifstream openRouteTable() { return std::ifstream("/proc/net/route"); }

std::string dottedFromRouteHex(const std::string& hex) {
  in_addr a{};
  a.s_addr = static_cast<in_addr_t>(std::strtoul(hex.c_str(), nullptr, 16));
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Per interface name, the gateway of its default route with the lowest metric (the first one listed
// on a tie). A modem farm has one default route per modem, told apart by metric.
Result<std::map<std::string, std::string>> defaultGateways() {
  auto in = openRouteTable();
  if (!in) return systemError("open route table");
  struct Best {
    unsigned long metric;
    std::string gateway;
  };
  std::map<std::string, Best> best;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long routeFlags = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination != "00000000" || mask != "00000000" || !(routeFlags & RTF_UP)) continue;
    unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    auto it = best.find(iface);
    if (it == best.end() || m < it->second.metric) best[iface] = Best{m, dottedFromRouteHex(gateway)};
  }
  std::map<std::string, std::string> out;
  for (auto& [iface, b] : best) out[iface] = b.gateway;
  return out;
}

// The kernel lists every interface once as a link-layer (AF_PACKET) entry carrying its hardware address.
std::map<std::string, std::string> hardwareAddresses(const ifaddrs* list) {
  std::map<std::string, std::string> out;
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
    auto* link = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    size_t size = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    out[p->ifa_name] = formatHardwareAddress(std::span(link->sll_addr, size));
  }
  return out;
}

class LinuxPlatform final : public Platform {
 public:
  Result<std::vector<InterfaceInfo>> interfaces() override {
    auto addresses = readIfaddrs();
    if (!addresses) return addresses.error();
    auto hardware = hardwareAddresses(addresses->get());

    struct if_nameindex* list = ::if_nameindex();
    if (!list) return systemError("if_nameindex");
    std::vector<InterfaceInfo> out;
    for (auto* p = list; p->if_index != 0 && p->if_name; ++p) {
      out.push_back({static_cast<int32_t>(p->if_index), p->if_name, hardware[p->if_name]});
    }
    if_freenameindex(list);
    return out;
  }

  Result<std::vector<Address>> interfaceAddresses(const InterfaceInfo& iface) override {
    auto list = readIfaddrs();
    if (!list) return list.error();
    std::vector<Address> out;
    for (auto* p = list->get(); p; p = p->ifa_next) {
      if (!p->ifa_addr || baseName(p->ifa_name) != iface.name) continue;
      if (Address a = fromSockaddr(p->ifa_addr); !a.empty()) out.push_back(a);
    }
    return out;
  }

  Result<std::vector<AdapterRecord>> adapterRecords() override {
    auto ifaces = interfaces();
    if (!ifaces) return ifaces.error();
    auto list = readIfaddrs();
    if (!list) return list.error();
    auto gateways = defaultGateways();
    if (!gateways) return gateways.error();

    std::vector<AdapterRecord> out;
    for (const auto& iface : *ifaces) {
      AdapterRecord rec{.index = iface.index};
      for (auto* p = list->get(); p; p = p->ifa_next) {
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && baseName(p->ifa_name) == iface.name) {
          rec.ipAddress = fromSockaddr(p->ifa_addr).String();
          break;
        }
      }
      if (auto it = gateways->find(iface.name); it != gateways->end()) rec.gateway = it->second;
      out.push_back(std::move(rec));
    }
    return out;
  }
};

}  // namespace

Platform& systemPlatform() {
  static LinuxPlatform platform;
  return platform;
}

std::error_code bindToDevice(NativeSocket fd, const std::string& interfaceName) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                 static_cast<socklen_t>(interfaceName.size())) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

// Kernels before 4.2 refuse the option; their bind picks the port as it always did.
void deferSourcePortChoice(NativeSocket fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
}

// Linux picks the outgoing interface by the routing table alone; the source address chooses nothing
// unless a rule says so.
std::string sourceOnlyBindingAdvice(const Address& localIP, const std::string& gateway,
                                    const std::string& interfaceName) {
  return "Give every modem address a routing table of its own, e.g. \"ip rule add from " + localIP.String() +
         " table 100 && ip route add default via " + gateway + " dev " + interfaceName + " table 100\"";
}

uint32_t interfaceIndex(const std::string& interfaceName) { return if_nametoindex(interfaceName.c_str()); }

// On Linux SO_REUSEADDR only lets bind pass over the lingering connections of an earlier run; it never
// lets two sockets listen on one port (that would take SO_REUSEPORT).
std::error_code setListenerAddressOptions(NativeSocket fd) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace korvane::net
#endif
