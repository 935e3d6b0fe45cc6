#ifdef _WIN32
#include "net/ip_helper.hpp"
#include "net/platform.hpp"
#include "net/unicast_interface.hpp"

// winsock2.h must come before windows.h, iphlpapi.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>

#include <bit>
#include <cstddef>
#include <cwchar>
#include <string>

namespace korvane::net {
namespace {

// ip_helper.hpp declares the IP Helper records with fixed-width types so they can be read anywhere;
// here, with the system's headers at hand, every field it reads must sit where the system puts it.
#define KORVANE_SAME_FIELD(ours, theirs, field)                 \
  static_assert(offsetof(ours, field) == offsetof(theirs, field) && \
                sizeof(ours::field) == sizeof(theirs::field), #ours "::" #field)
KORVANE_SAME_FIELD(iphlpapi::IP_ADDR_STRING, ::IP_ADDR_STRING, Next);
KORVANE_SAME_FIELD(iphlpapi::IP_ADDR_STRING, ::IP_ADDR_STRING, IpAddress);
KORVANE_SAME_FIELD(iphlpapi::IP_ADDR_STRING, ::IP_ADDR_STRING, IpMask);
KORVANE_SAME_FIELD(iphlpapi::IP_ADDR_STRING, ::IP_ADDR_STRING, Context);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_INFO, ::IP_ADAPTER_INFO, Next);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_INFO, ::IP_ADAPTER_INFO, Index);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_INFO, ::IP_ADAPTER_INFO, IpAddressList);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_INFO, ::IP_ADAPTER_INFO, GatewayList);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_INFO, ::IP_ADAPTER_INFO, LeaseExpires);
KORVANE_SAME_FIELD(iphlpapi::SOCKET_ADDRESS, ::SOCKET_ADDRESS, lpSockaddr);
KORVANE_SAME_FIELD(iphlpapi::SOCKET_ADDRESS, ::SOCKET_ADDRESS, iSockaddrLength);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESS_ENTRY, ::IP_ADAPTER_UNICAST_ADDRESS_LH, Next);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESS_ENTRY, ::IP_ADAPTER_UNICAST_ADDRESS_LH, Address);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESS_ENTRY, ::IP_ADAPTER_ANYCAST_ADDRESS_XP, Next);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESS_ENTRY, ::IP_ADAPTER_ANYCAST_ADDRESS_XP, Address);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES_LH, IfIndex);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES_LH, Next);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES_LH, FirstUnicastAddress);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES_LH, FirstAnycastAddress);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES_LH, FriendlyName);
KORVANE_SAME_FIELD(iphlpapi::IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES_LH, Ipv6IfIndex);
#undef KORVANE_SAME_FIELD
static_assert(sizeof(iphlpapi::IP_ADAPTER_INFO) == sizeof(::IP_ADAPTER_INFO));
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(offsetof(sockaddr_in, sin_addr) == 4 && offsetof(sockaddr_in6, sin6_addr) == 8);
static_assert(iphlpapi::kFamilyIPv4 == AF_INET && iphlpapi::kFamilyIPv6 == AF_INET6);
static_assert(winsock::kLevelIP == IPPROTO_IP && winsock::kLevelIPv6 == IPPROTO_IPV6 &&
              winsock::kIpUnicastIf == IP_UNICAST_IF && winsock::kIpUnicastIf == IPV6_UNICAST_IF);
static_assert(iphlpapi::kNoError == NO_ERROR && iphlpapi::kErrorBufferOverflow == ERROR_BUFFER_OVERFLOW &&
              iphlpapi::kErrorNoData == ERROR_NO_DATA);

template <class Function>
Function lookUp(HMODULE library, const char* name) {
  // Through a generic function pointer: GetProcAddress's own type says nothing about the function's.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// The IP Helper library, loaded on first use from the system folder only, so that a DLL of the same
// name beside the program cannot stand in for it. A function it lacks stays null.
struct IpHelperLibrary {
  decltype(&::GetAdaptersInfo) getAdaptersInfo = nullptr;
  decltype(&::GetAdaptersAddresses) getAdaptersAddresses = nullptr;
  decltype(&::ConvertInterfaceAliasToLuid) convertInterfaceAliasToLuid = nullptr;
  decltype(&::ConvertInterfaceLuidToIndex) convertInterfaceLuidToIndex = nullptr;
};

const IpHelperLibrary& ipHelperLibrary() {
  static const IpHelperLibrary library = [] {
    IpHelperLibrary l;
    HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return l;
    l.getAdaptersInfo = lookUp<decltype(l.getAdaptersInfo)>(module, "GetAdaptersInfo");
    l.getAdaptersAddresses = lookUp<decltype(l.getAdaptersAddresses)>(module, "GetAdaptersAddresses");
    l.convertInterfaceAliasToLuid =
        lookUp<decltype(l.convertInterfaceAliasToLuid)>(module, "ConvertInterfaceAliasToLuid");
    l.convertInterfaceLuidToIndex =
        lookUp<decltype(l.convertInterfaceLuidToIndex)>(module, "ConvertInterfaceLuidToIndex");
    return l;
  }();
  return library;
}

std::u16string toUtf16(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

class SystemIpHelper final : public iphlpapi::Api {
 public:
  uint32_t GetAdaptersInfo(void* buffer, uint32_t* size) override {
    auto call = ipHelperLibrary().getAdaptersInfo;
    if (!call) return ERROR_PROC_NOT_FOUND;
    ULONG n = *size;
    uint32_t code = call(static_cast<PIP_ADAPTER_INFO>(buffer), &n);
    *size = n;
    return code;
  }

  uint32_t GetAdaptersAddresses(void* buffer, uint32_t* size) override {
    auto call = ipHelperLibrary().getAdaptersAddresses;
    if (!call) return ERROR_PROC_NOT_FOUND;
    ULONG n = *size;
    uint32_t code = call(AF_UNSPEC, GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                         static_cast<PIP_ADAPTER_ADDRESSES>(buffer), &n);
    *size = n;
    return code;
  }

  // The system's sentence for the code, in the user's language, without its line break.
  std::string errorMessage(uint32_t code) override {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) return "error " + std::to_string(code);
    std::u16string_view view(reinterpret_cast<const char16_t*>(text), n);
    while (!view.empty() && (view.back() == u'\r' || view.back() == u'\n' || view.back() == u' ')) view.remove_suffix(1);
    std::string out = iphlpapi::utf16ToUtf8(view);
    LocalFree(text);
    return out;
  }
};

std::error_code lastSocketError() { return {WSAGetLastError(), std::system_category()}; }

// Errors by which a socket refuses to be tied to an interface, rather than failing outright.
bool isRefusal(int wsaError) { return wsaError == WSAENOPROTOOPT || wsaError == WSAEINVAL || wsaError == WSAEACCES; }

}  // namespace

Platform& systemPlatform() {
  static SystemIpHelper api;
  static iphlpapi::IpHelperPlatform platform(api);
  return platform;
}

// The interface is known by its friendly name (the enumeration's Name); the socket option wants its
// index, in network byte order for IPv4 and in host byte order for IPv6.
std::error_code bindToDevice(NativeSocket fd, const std::string& interfaceName) {
  uint32_t index = interfaceIndex(interfaceName);
  if (index == 0) return std::make_error_code(std::errc::no_such_device);
  WSAPROTOCOL_INFOW info{};
  int length = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &length) != 0) return lastSocketError();
  const auto option = winsock::unicastInterfaceOption(info.iAddressFamily == AF_INET6, index);
  const auto value = std::bit_cast<DWORD>(option.value);
  if (setsockopt(fd, option.level, option.name, reinterpret_cast<const char*>(&value), sizeof value) == 0) return {};
  int error = WSAGetLastError();
  if (isRefusal(error)) return std::make_error_code(std::errc::operation_not_permitted);
  return {error, std::system_category()};
}

// Windows keeps the port that bind picks.
void deferSourcePortChoice(NativeSocket) {}

// Windows sends from an address only through an adapter that holds it (the strong host model), unless
// weak host sending is switched on for the adapter; the gateway is the adapter's own.
std::string sourceOnlyBindingAdvice(const Address& localIP, const std::string& /*gateway*/,
                                    const std::string& interfaceName) {
  const char* family = localIP.isIPv4() ? "ipv4" : "ipv6";
  return std::string("Windows sends from an address through its own adapter while weak host sending is off there: "
                     "\"netsh interface ") + family + " set interface \"" + interfaceName + "\" weakhostsend=disabled\"";
}

uint32_t interfaceIndex(const std::string& interfaceName) {
  const auto& library = ipHelperLibrary();
  if (!library.convertInterfaceAliasToLuid || !library.convertInterfaceLuidToIndex) return 0;
  std::u16string alias = toUtf16(interfaceName);
  NET_LUID luid{};
  if (library.convertInterfaceAliasToLuid(reinterpret_cast<const wchar_t*>(alias.c_str()), &luid) != NO_ERROR) return 0;
  NET_IFINDEX index = 0;
  if (library.convertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
  return index;
}

// Windows lets a listener take a port whose earlier connections linger without any option, and its
// SO_REUSEADDR would let another program listen on the same port beside this one.
std::error_code setListenerAddressOptions(NativeSocket fd) {
  BOOL on = TRUE;
  if (setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return lastSocketError();
  }
  return {};
}

}  // namespace korvane::net
#endif
