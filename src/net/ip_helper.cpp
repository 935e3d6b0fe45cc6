#include "net/ip_helper.hpp"

#include "core/hardware_address.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::net::iphlpapi {
namespace {

// Zeroed storage aligned for the records the system writes into it, pointers between them included.
using RecordBuffer = std::vector<std::max_align_t>;

RecordBuffer zeroedBuffer(uint32_t bytes) { return RecordBuffer(bytes / sizeof(std::max_align_t) + 1); }

constexpr uint32_t kAdaptersInfoFirstSize = 1000;
// Large enough for a typical machine's table in one call.
constexpr uint32_t kAdaptersAddressesFirstSize = 15000;
// The table may grow between the size report and the next call; a few rounds are enough for any
// machine that is not adding adapters in a loop.
constexpr int kAdaptersAddressesAttempts = 3;

Error systemCallError(std::string_view call, uint32_t code, Api& api) {
  return Error(std::string(call) + ": " + api.errorMessage(code),
               std::error_code(static_cast<int>(code), std::system_category()));
}

// The IPv4 adapter records: a first call into 1000 bytes, and when that is too small exactly one more
// into a buffer of the size the system asked for.
struct AdapterList {
  RecordBuffer storage;
  const IP_ADAPTER_INFO* first = nullptr;
};

Result<AdapterList> getAdapterList(Api& api) {
  uint32_t size = kAdaptersInfoFirstSize;
  AdapterList list{zeroedBuffer(size)};
  uint32_t code = api.GetAdaptersInfo(list.storage.data(), &size);
  if (code == kErrorBufferOverflow) {
    list.storage = zeroedBuffer(size);
    code = api.GetAdaptersInfo(list.storage.data(), &size);
  }
  if (code != kNoError) return systemCallError("GetAdaptersInfo", code, api);
  list.first = reinterpret_cast<const IP_ADAPTER_INFO*>(list.storage.data());
  return list;
}

struct AddressTable {
  RecordBuffer storage;
  const IP_ADAPTER_ADDRESSES* first = nullptr;  // null when the machine has no adapter at all
};

Result<AddressTable> getAddressTable(Api& api) {
  uint32_t size = kAdaptersAddressesFirstSize;
  for (int attempt = 0; attempt < kAdaptersAddressesAttempts; ++attempt) {
    AddressTable table{zeroedBuffer(size)};
    uint32_t code = api.GetAdaptersAddresses(table.storage.data(), &size);
    if (code == kErrorNoData) return AddressTable{};
    if (code == kNoError) {
      table.first = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.storage.data());
      return table;
    }
    if (code != kErrorBufferOverflow) return systemCallError("GetAdaptersAddresses", code, api);
  }
  return systemCallError("GetAdaptersAddresses", kErrorBufferOverflow, api);
}

// The IPv4 interface index; an interface without IPv4 has only its IPv6 one.
int32_t interfaceIndex(const IP_ADAPTER_ADDRESSES& a) {
  return static_cast<int32_t>(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
}

void appendAddresses(const IP_ADAPTER_ADDRESS_ENTRY* entry, std::vector<Address>& out) {
  for (; entry; entry = entry->Next) {
    if (Address a = addressOf(entry->Address); !a.empty()) out.push_back(a);
  }
}

void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string bytePtrToString(const char (&field)[16]) {
  return std::string(field, std::find(field, field + sizeof field, '\0'));
}

std::string utf16ToUtf8(std::u16string_view text) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      appendUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), out);
      ++i;
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      appendUtf8(kReplacement, out);
    } else {
      appendUtf8(c, out);
    }
  }
  return out;
}

Address addressOf(const SOCKET_ADDRESS& address) {
  // sockaddr_in: family, port, then 4 address bytes; sockaddr_in6: family, port, flow information,
  // then 16 address bytes. The family is in host order.
  constexpr size_t kIPv4Offset = 4, kIPv6Offset = 8;
  const auto* bytes = static_cast<const uint8_t*>(address.lpSockaddr);
  const auto length = static_cast<size_t>(std::max(address.iSockaddrLength, 0));
  if (!bytes || length < sizeof(uint16_t)) return {};
  uint16_t family = 0;
  std::memcpy(&family, bytes, sizeof family);
  if (family == kFamilyIPv4 && length >= kIPv4Offset + 4) {
    return Address::fromBytes(std::span(bytes + kIPv4Offset, 4)).to16();
  }
  if (family == kFamilyIPv6 && length >= kIPv6Offset + 16) return Address::fromBytes(std::span(bytes + kIPv6Offset, 16));
  return {};
}

Result<std::vector<InterfaceInfo>> IpHelperPlatform::interfaces() {
  auto table = getAddressTable(api_);
  if (!table) return table.error();
  std::vector<InterfaceInfo> out;
  for (const auto* a = table->first; a; a = a->Next) {
    const auto octets = std::min<size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    out.push_back({.index = interfaceIndex(*a),
                   .name = a->FriendlyName ? utf16ToUtf8(a->FriendlyName) : std::string(),
                   .hardwareAddress = formatHardwareAddress(std::span(a->PhysicalAddress, octets))});
  }
  return out;
}

// Unicast addresses (those with a prefix length) first, then anycast ones, as the table lists them.
Result<std::vector<Address>> IpHelperPlatform::interfaceAddresses(const InterfaceInfo& iface) {
  auto table = getAddressTable(api_);
  if (!table) return table.error();
  std::vector<Address> out;
  for (const auto* a = table->first; a; a = a->Next) {
    if (interfaceIndex(*a) != iface.index) continue;
    appendAddresses(a->FirstUnicastAddress, out);
    appendAddresses(a->FirstAnycastAddress, out);
    break;
  }
  return out;
}

Result<std::vector<AdapterRecord>> IpHelperPlatform::adapterRecords() {
  auto list = getAdapterList(api_);
  if (!list) return list.error();
  std::vector<AdapterRecord> out;
  for (const auto* rec = list->first; rec; rec = rec->Next) {
    out.push_back({.index = static_cast<int32_t>(rec->Index),
                   .ipAddress = bytePtrToString(rec->IpAddressList.IpAddress),
                   .gateway = bytePtrToString(rec->GatewayList.IpAddress)});
  }
  return out;
}

}  // namespace korvane::net::iphlpapi
