#pragma once
// Adapter discovery over the Windows IP Helper tables. GetAdaptersInfo gives, per interface index, the
// first IPv4 address and the first IPv4 default gateway; GetAdaptersAddresses gives the interface list
// with friendly names and every interface's addresses. The records are read here, away from <windows.h>:
// their published 64-bit layouts are declared below with fixed-width types, so the reading is compiled
// and tested on any platform over fabricated records. platform_windows.cpp checks the declarations field
// by field against the system headers and supplies the real calls.

#include "net/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::net::iphlpapi {

// Return codes and address families as Windows numbers them (the system headers' names are macros).
constexpr uint32_t kNoError = 0;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorNoData = 232;
constexpr uint16_t kFamilyIPv4 = 2;
constexpr uint16_t kFamilyIPv6 = 23;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  char IpAddress[16];  // dotted text, NUL-terminated unless all 16 bytes are used
  char IpMask[16];
  uint32_t Context;
};

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  uint32_t ComboIndex;
  char AdapterName[260];
  char Description[132];
  uint32_t AddressLength;
  uint8_t Address[8];
  uint32_t Index;
  uint32_t Type;
  uint32_t DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  int32_t HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  int64_t LeaseObtained;
  int64_t LeaseExpires;
};

// A pointer to a sockaddr_in (family, port, 4 address bytes) or sockaddr_in6 (family, port, flow
// information, 16 address bytes, scope), with its length.
struct SOCKET_ADDRESS {
  const void* lpSockaddr;
  int32_t iSockaddrLength;
};

// The unicast and the anycast address records share these leading fields.
struct IP_ADAPTER_ADDRESS_ENTRY {
  uint32_t Length;
  uint32_t Flags;
  IP_ADAPTER_ADDRESS_ENTRY* Next;
  SOCKET_ADDRESS Address;
};

// The leading fields of IP_ADAPTER_ADDRESSES_LH, up to the last one read here. The system writes longer
// records; they are reached only through Next, never by stepping over sizeof.
struct IP_ADAPTER_ADDRESSES {
  uint32_t Length;
  uint32_t IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  IP_ADAPTER_ADDRESS_ENTRY* FirstUnicastAddress;
  IP_ADAPTER_ADDRESS_ENTRY* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  char16_t* DnsSuffix;
  char16_t* Description;
  char16_t* FriendlyName;
  uint8_t PhysicalAddress[8];
  uint32_t PhysicalAddressLength;
  uint32_t Flags;
  uint32_t Mtu;
  uint32_t IfType;
  uint32_t OperStatus;
  uint32_t Ipv6IfIndex;
};

// The calls adapter discovery makes into the IP Helper library: the system's (platform_windows.cpp)
// or a test's. Sizes are in bytes; on kErrorBufferOverflow the needed size is written back.
class Api {
 public:
  virtual ~Api() = default;
  virtual uint32_t GetAdaptersInfo(void* buffer, uint32_t* size) = 0;
  // Every interface, IPv4 and IPv6 addresses alike, with prefix information.
  virtual uint32_t GetAdaptersAddresses(void* buffer, uint32_t* size) = 0;
  // The system's text for an error code.
  virtual std::string errorMessage(uint32_t code) = 0;
};

// The address text of a fixed 16-byte field: up to its first NUL, never past the field.
std::string bytePtrToString(const char (&field)[16]);

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The address a sockaddr holds, IPv4 in the 16-byte form; empty for other families or short records.
Address addressOf(const SOCKET_ADDRESS& address);

// The three operations of adapter discovery read from the IP Helper tables.
class IpHelperPlatform final : public Platform {
 public:
  explicit IpHelperPlatform(Api& api) : api_(api) {}

  Result<std::vector<InterfaceInfo>> interfaces() override;
  Result<std::vector<Address>> interfaceAddresses(const InterfaceInfo& iface) override;
  Result<std::vector<AdapterRecord>> adapterRecords() override;

 private:
  Api& api_;
};

}  // namespace korvane::net::iphlpapi
