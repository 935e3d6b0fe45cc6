// Adapter discovery over fabricated IP Helper tables: the records are laid out in the caller's buffer as
// Windows lays them out (one block, pointers between its parts, sockaddrs with Windows' family numbers),
// so the same reading code that runs on a Windows PC is checked here without one.

#include "net/ip_helper.hpp"
#include "net/network_hw_driver.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace korvane::net::iphlpapi {
namespace {

// Places records one after another in a block, each aligned for its type.
class Arena {
 public:
  // The base must be aligned for the strictest type placed, since place() aligns the offset and
  // not the address. The block stays the caller's.
  explicit Arena(void* base) : base_(static_cast<std::byte*>(base)) {}

  // Returns the first of count zeroed records. There is no capacity check here: the caller has to
  // know that the block is large enough, which the fake does by measuring the layout first.
  template <class T>
  T* place(size_t count = 1) {
    // Rounds the offset up to the next multiple of the alignment: 13 with an alignment of 8 gives
    // (13 + 7) / 8 * 8 = 16.
    used_ = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
    T* first = reinterpret_cast<T*>(base_ + used_);
    // T{} zeroes each record, so pointers that are not set later are null and texts copied in
    // without a terminator still end in NULs.
    for (size_t i = 0; i < count; ++i) new (first + i) T{};
    used_ += sizeof(T) * count;
    return first;
  }

  // Bytes taken so far, with the padding between records but none after the last. After a complete
  // layout this is the size the table needs.
  size_t used() const { return used_; }

 private:
  std::byte* base_;
  size_t used_ = 0;
};

// A sockaddr in Windows' layout: sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes).
struct Sockaddr {
  std::vector<uint8_t> bytes;
};

// Puts the address where its family has it: at byte 4 for IPv4, at byte 8 for IPv6 with the scope
// at byte 24. Port and flow information stay zero. The scope is ignored for IPv4.
Sockaddr sockaddrOf(const char* text, uint32_t scope = 0) {
  Address a = Address::parse(text);
  Sockaddr s;
  if (a.isIPv4()) {
    s.bytes.assign(16, 0);
    std::memcpy(s.bytes.data(), &kFamilyIPv4, 2);
    // The copy below takes the first four bytes, so it needs the address in its four-byte form.
    Address four = a.to4();
    std::memcpy(s.bytes.data() + 4, four.bytes().data(), 4);
  } else {
    s.bytes.assign(28, 0);
    std::memcpy(s.bytes.data(), &kFamilyIPv6, 2);
    std::memcpy(s.bytes.data() + 8, a.bytes().data(), 16);
    std::memcpy(s.bytes.data() + 24, &scope, 4);
  }
  return s;
}

// Changes only the two family bytes of its copy. Address and length stay as they were, so a reader
// that refuses the result can only have done so because of the family.
Sockaddr withFamily(Sockaddr s, uint16_t family) {
  std::memcpy(s.bytes.data(), &family, 2);
  return s;
}

// Cuts the copy to length bytes. The tests use 7 and 23, each one byte short of the end of the
// address: 4 + 4 = 8 for IPv4 and 8 + 16 = 24 for IPv6.
Sockaddr truncated(Sockaddr s, size_t length) {
  s.bytes.resize(length);
  return s;
}

// One record of GetAdaptersInfo's table. The texts are the raw contents of the 16-byte fields (cut at 16
// bytes); a second gateway, when given, follows the first in its list.
struct InfoRecord {
  uint32_t index;
  std::string ipAddress;
  std::string gateway;
  // Empty means that the gateway list has a single node.
  std::string secondGateway = {};
};

// One record of GetAdaptersAddresses' table.
struct AddressesRecord {
  uint32_t ifIndex;
  uint32_t ipv6IfIndex;
  std::u16string friendlyName;
  std::vector<Sockaddr> unicast;
  std::vector<Sockaddr> anycast = {};
  // PhysicalAddressLength may claim more than the eight bytes of PhysicalAddress.
  std::vector<uint8_t> physical = {};
  uint32_t physicalLength = 0;
};

// Writes no terminator: a text of 16 characters or more fills the field to its last byte, and a
// shorter one relies on the field having been zeroed before.
void setField(char (&field)[16], const std::string& text) { std::memcpy(field, text.data(), std::min(text.size(), sizeof field)); }

// The IP Helper library of an imaginary PC. Each call writes its table into the caller's buffer when it
// fits, else reports the size it needs, as the system does.
class FakeIpHelper final : public Api {
 public:
  // The two tables are laid out afresh on each call, so a test may change them between calls, even
  // after the platform object has been built.
  std::vector<InfoRecord> info;
  std::vector<AddressesRecord> addresses;
  // A code other than kNoError is returned before the table or the buffer size is looked at, and
  // the caller's size stays unchanged.
  uint32_t infoFailure = kNoError;
  uint32_t addressesFailure = kNoError;
  // An adapter that appears right after GetAdaptersInfo has reported the size it needs.
  std::optional<InfoRecord> appearsAfterSizeReport;
  // The size each call came with, recorded on entry, so calls that fail are counted too.
  std::vector<uint32_t> infoCallSizes;
  std::vector<uint32_t> addressesCallSizes;

  // An empty table is not turned into kErrorNoData here, unlike in GetAdaptersAddresses; a test
  // that wants that answer sets infoFailure.
  uint32_t GetAdaptersInfo(void* buffer, uint32_t* size) override {
    infoCallSizes.push_back(*size);
    if (infoFailure != kNoError) return infoFailure;
    const uint32_t needed = measure([&](void* base) { return layOutInfo(base); });
    if (*size < needed) {
      *size = needed;
      // The new record is added after the needed size was computed, so the size just reported is
      // already too small for the next call. The exchange empties the optional, so this happens
      // once.
      if (appearsAfterSizeReport) info.push_back(*std::exchange(appearsAfterSizeReport, std::nullopt));
      return kErrorBufferOverflow;
    }
    layOutInfo(buffer);
    return kNoError;
  }

  uint32_t GetAdaptersAddresses(void* buffer, uint32_t* size) override {
    addressesCallSizes.push_back(*size);
    if (addressesFailure != kNoError) return addressesFailure;
    // With no failure set, an empty table answers as a system without adapters; interfaces() is
    // expected to make an empty list of it.
    if (addresses.empty()) return kErrorNoData;
    const uint32_t needed = measure([&](void* base) { return layOutAddresses(base); });
    if (*size < needed) {
      *size = needed;
      return kErrorBufferOverflow;
    }
    layOutAddresses(buffer);
    return kNoError;
  }

  std::string errorMessage(uint32_t code) override { return "system error " + std::to_string(code); }

 private:
  // Runs the real layout on a scratch block and keeps only its size, so the size reported and the
  // bytes written later cannot disagree. The pointers made in this pass lead into the scratch
  // block and go with it. A table must fit into the 4096 max_align_t elements; one that outgrows
  // them needs a larger block here.
  template <class LayOut>
  static uint32_t measure(LayOut layOut) {
    std::vector<std::max_align_t> scratch(1 << 12);
    return static_cast<uint32_t>(layOut(scratch.data()));
  }

  // All records come first as one array, and second gateways follow behind it. Without any second
  // gateway the size is therefore exactly the record count times sizeof(IP_ADAPTER_INFO), which a
  // test below relies on.
  size_t layOutInfo(void* base) const {
    Arena arena(base);
    IP_ADAPTER_INFO* records = arena.place<IP_ADAPTER_INFO>(info.size());
    for (size_t i = 0; i < info.size(); ++i) {
      IP_ADAPTER_INFO& r = records[i];
      // The records are linked as Windows links them, and the null in the last one is what ends a
      // reader's walk.
      r.Next = i + 1 < info.size() ? &records[i + 1] : nullptr;
      r.Index = info[i].index;
      setField(r.IpAddressList.IpAddress, info[i].ipAddress);
      setField(r.IpAddressList.IpMask, "255.255.255.0");
      setField(r.GatewayList.IpAddress, info[i].gateway);
      if (!info[i].secondGateway.empty()) {
        r.GatewayList.Next = arena.place<IP_ADDR_STRING>();
        setField(r.GatewayList.Next->IpAddress, info[i].secondGateway);
      }
    }
    return arena.used();
  }

  // Builds one linked list of addresses inside the arena and returns its head. No addresses give a
  // null head, not an empty node.
  static IP_ADAPTER_ADDRESS_ENTRY* layOutEntries(Arena& arena, const std::vector<Sockaddr>& sockaddrs) {
    if (sockaddrs.empty()) return nullptr;
    IP_ADAPTER_ADDRESS_ENTRY* entries = arena.place<IP_ADAPTER_ADDRESS_ENTRY>(sockaddrs.size());
    for (size_t i = 0; i < sockaddrs.size(); ++i) {
      entries[i].Length = sizeof(IP_ADAPTER_ADDRESS_ENTRY);
      entries[i].Next = i + 1 < sockaddrs.size() ? &entries[i + 1] : nullptr;
      const std::vector<uint8_t>& bytes = sockaddrs[i].bytes;
      // Whole 8-byte words keep each sockaddr aligned: 28 bytes take (28 + 7) / 8 = 4 words, 16
      // bytes take 2.
      uint64_t* storage = arena.place<uint64_t>((bytes.size() + 7) / 8);
      std::memcpy(storage, bytes.data(), bytes.size());
      // The length is that of the sockaddr itself, 28 and not the 32 bytes reserved for it.
      entries[i].Address = {storage, static_cast<int32_t>(bytes.size())};
    }
    return entries;
  }

  // Places the record array first, then for each interface its name, unicast list and anycast
  // list. All of it lies in the one block, so the pointers hold only as long as the caller's
  // buffer does.
  size_t layOutAddresses(void* base) const {
    Arena arena(base);
    IP_ADAPTER_ADDRESSES* records = arena.place<IP_ADAPTER_ADDRESSES>(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
      const AddressesRecord& in = addresses[i];
      IP_ADAPTER_ADDRESSES& r = records[i];
      r.Length = sizeof(IP_ADAPTER_ADDRESSES);
      r.IfIndex = in.ifIndex;
      r.Ipv6IfIndex = in.ipv6IfIndex;
      r.Next = i + 1 < addresses.size() ? &records[i + 1] : nullptr;
      // One char16_t more than the name has: place() zeroes it, and the copy below leaves it as
      // the terminator.
      r.FriendlyName = arena.place<char16_t>(in.friendlyName.size() + 1);
      std::memcpy(r.FriendlyName, in.friendlyName.data(), in.friendlyName.size() * sizeof(char16_t));
      r.FirstUnicastAddress = layOutEntries(arena, in.unicast);
      r.FirstAnycastAddress = layOutEntries(arena, in.anycast);
      // The copy stops at the size of the field, while the length on the next line is passed on as
      // the test gave it, even when it claims more.
      std::copy_n(in.physical.begin(), std::min(in.physical.size(), sizeof r.PhysicalAddress), r.PhysicalAddress);
      r.PhysicalAddressLength = in.physicalLength;
    }
    return arena.used();
  }
};

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.String());
  return out;
}

TEST(IpHelperRecords, AnAddressFieldIsReadUpToItsNulAndNeverPastItsSixteenBytes) {
  struct Case {
    std::string field;  // the raw 16 bytes, padded with NULs
    std::string text;
  };
  // The second field holds 8 characters, a NUL and 7 leftover characters that must not appear. The
  // fourth has no NUL at all, so only the field's size can end the read.
  const Case cases[] = {
      {"192.168.8.100", "192.168.8.100"},
      {std::string("10.0.0.1\0" "99.99.9", 16), "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"1234567890123456", "1234567890123456"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The field sits between others, as in IP_ADDR_STRING: what follows it must not leak into the text.
    IP_ADDR_STRING record{};
    setField(record.IpAddress, c.field);
    // With a mask behind it, a read that ran past the full field would give
    // 1234567890123456255.255.255.0 instead of the 16 characters.
    setField(record.IpMask, "255.255.255.0");
    EXPECT_EQ(bytePtrToString(record.IpAddress), c.text) << c.field;
  }
}

TEST(IpHelperRecords, FriendlyNamesBecomeUtf8) {
  struct Case {
    std::u16string name;
    std::string utf8;
  };
  // U+1F4F6 is stored as the pair D83D DCF6 and must come out as one character. The last two cases
  // take the halves of that same pair alone: a high one followed by a letter, and a low one at the
  // end of the name.
  const Case cases[] = {
      {u"Ethernet 2", "Ethernet 2"},
      {u"Мобильный модем", "Мобильный модем"},
      {u"Mobilfunk-Verbindung (Huawei)", "Mobilfunk-Verbindung (Huawei)"},
      {u"モデム 3", "モデム 3"},
      {u"LTE \U0001F4F6", "LTE \U0001F4F6"},
      {u"", ""},
      // A lone surrogate is no character; it must not swallow its neighbour.
      {std::u16string(u"a") + char16_t(0xD83D) + u"b", "a\uFFFDb"},
      {std::u16string(u"a") + char16_t(0xDCF6), "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16ToUtf8(c.name), c.utf8) << c.utf8;
}

TEST(IpHelperRecords, ASockaddrGivesItsAddressInTheSixteenByteForm) {
  struct Case {
    const char* what;
    Sockaddr sockaddr;
    const char* address;  // "" for none
  };
  const Case cases[] = {
      {"IPv4", sockaddrOf("192.168.8.100"), "192.168.8.100"},
      {"IPv6", sockaddrOf("2001:db8:8::100"), "2001:db8:8::100"},
      {"link-local IPv6 with its scope", sockaddrOf("fe80::8", 7), "fe80::8"},
      {"Linux's number for IPv6 is not Windows'", withFamily(sockaddrOf("2001:db8::1"), 10), ""},
      {"another family", withFamily(sockaddrOf("192.168.8.100"), 17), ""},
      {"IPv4 cut short", truncated(sockaddrOf("192.168.8.100"), 7), ""},
      {"IPv6 cut short", truncated(sockaddrOf("2001:db8::1"), 23), ""},
  };
  for (const auto& c : cases) {
    Address a = addressOf({c.sockaddr.bytes.data(), static_cast<int32_t>(c.sockaddr.bytes.size())});
    // An empty address prints as an empty text, so this one comparison also covers the cases that
    // expect none.
    EXPECT_EQ(a.String(), c.address) << c.what;
    if (!a.empty()) {
      // IPv4 comes back in 16 bytes as well, although its text is still the dotted form.
      EXPECT_EQ(a.size(), 16u) << c.what;
    }
  }
  // A null pointer with a plausible length gives no address and must not be read.
  EXPECT_TRUE(addressOf({nullptr, 16}).empty());
}

TEST(GetAdaptersInfo, GivesEachRecordsFirstAddressAndFirstGateway) {
  FakeIpHelper api;
  api.info = {{7, "192.168.8.100", "192.168.8.1", "192.168.8.254"},
              {12, "0.0.0.0", "192.168.9.1"},
              {3, "10.0.0.5", "0.0.0.0"}};
  IpHelperPlatform platform(api);

  auto records = platform.adapterRecords();
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  struct Want {
    int32_t index;
    const char* ip;
    const char* gateway;
  };
  const Want want[] = {{7, "192.168.8.100", "192.168.8.1"}, {12, "0.0.0.0", "192.168.9.1"}, {3, "10.0.0.5", "0.0.0.0"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*records)[i].index, want[i].index);
    EXPECT_EQ((*records)[i].ipAddress, want[i].ip);
    EXPECT_EQ((*records)[i].gateway, want[i].gateway);
  }
}

TEST(GetAdaptersInfo, AskedForMoreRoomItCallsOnceMoreWithExactlyThatSize) {
  FakeIpHelper api;
  api.info = {{7, "192.168.8.100", "192.168.8.1"}, {8, "192.168.9.100", "192.168.9.1"}};
  IpHelperPlatform platform(api);

  auto records = platform.adapterRecords();
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(records->size(), 2u);
  // The first call offers 1000 bytes, too few for two records. The second offers what the fake
  // reported, and with no second gateways that is just the two records.
  EXPECT_EQ(api.infoCallSizes, (std::vector<uint32_t>{1000, 2 * sizeof(IP_ADAPTER_INFO)}));
}

TEST(GetAdaptersInfo, FailsWithTheSystemsTextForTheCallThatCounts) {
  struct Case {
    const char* what;
    uint32_t failure;
    std::optional<InfoRecord> appears;
    uint32_t code;
    size_t calls;
  };
  const Case cases[] = {
      // The table grew between the size report and the second call: there is no third.
      {"table grows", kNoError, InfoRecord{9, "192.168.10.100", "192.168.10.1"}, kErrorBufferOverflow, 2},
      {"no adapters", kErrorNoData, std::nullopt, kErrorNoData, 1},
  };
  for (const auto& c : cases) {
    FakeIpHelper api;
    api.info = {{7, "192.168.8.100", "192.168.8.1"}};
    api.infoFailure = c.failure;
    api.appearsAfterSizeReport = c.appears;
    // With this second record the table outgrows the first 1000 bytes, so a size report is made
    // and the third record appears behind it. The retry then offers room for two records where
    // three are needed.
    if (c.appears) api.info.push_back({8, "192.168.9.100", "192.168.9.1"});
    IpHelperPlatform platform(api);

    auto records = platform.adapterRecords();
    ASSERT_FALSE(records.ok()) << c.what;
    EXPECT_EQ(records.error().text(), "GetAdaptersInfo: system error " + std::to_string(c.code)) << c.what;
    // The system's number is kept in the error next to the text, so callers can compare the code
    // instead of the wording.
    EXPECT_EQ(records.error().code().value(), static_cast<int>(c.code)) << c.what;
    EXPECT_EQ(api.infoCallSizes.size(), c.calls) << c.what;
  }
}

TEST(GetAdaptersAddresses, ListsInterfacesInTableOrderWithUtf8Names) {
  FakeIpHelper api;
  // Ethernet has no addresses, so its list head is null; it still has to be listed.
  api.addresses = {{1, 1, u"Loopback Pseudo-Interface 1", {sockaddrOf("127.0.0.1"), sockaddrOf("::1")}},
                   {7, 7, u"Мобильный модем", {sockaddrOf("192.168.8.100")}},
                   // An interface without IPv4 is known by its IPv6 index.
                   {0, 14, u"Teredo Tunneling Pseudo-Interface", {sockaddrOf("2001:0:4136:e378::1")}},
                   {3, 3, u"Ethernet", {}}};
  IpHelperPlatform platform(api);

  auto ifaces = platform.interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error();
  ASSERT_EQ(ifaces->size(), 4u);
  const std::pair<int32_t, const char*> want[] = {
      {1, "Loopback Pseudo-Interface 1"}, {7, "Мобильный модем"}, {14, "Teredo Tunneling Pseudo-Interface"}, {3, "Ethernet"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*ifaces)[i].index, want[i].first);
    EXPECT_EQ((*ifaces)[i].name, want[i].second);
  }
}

TEST(GetAdaptersAddresses, GivesEachInterfacesHardwareAddressWithinItsEightBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> physical;
    uint32_t length;
    const char* want;
  };
  // Six zero bytes count as no hardware address, just like a length of 0. A length of 200 is cut
  // to the 8 bytes of the field; following it would read on into whatever lies behind.
  const Case cases[] = {
      {"ethernet", {0x0c, 0x5b, 0x8f, 0x27, 0x9a, 0x64}, 6, "0c:5b:8f:27:9a:64"},
      {"none", {}, 0, ""},
      {"all zero", {0, 0, 0, 0, 0, 0}, 6, ""},
      {"length past the field", {1, 2, 3, 4, 5, 6, 7, 8}, 200, "01:02:03:04:05:06:07:08"},
  };
  for (const auto& c : cases) {
    FakeIpHelper api;
    // The empty braces stand for the anycast list, so that physical and length reach their own
    // fields.
    api.addresses = {{7, 7, u"Mobile", {sockaddrOf("192.168.8.100")}, {}, c.physical, c.length}};
    IpHelperPlatform platform(api);
    auto ifaces = platform.interfaces();
    ASSERT_TRUE(ifaces.ok()) << c.what;
    ASSERT_EQ(ifaces->size(), 1u) << c.what;
    EXPECT_EQ(ifaces->front().hardwareAddress, c.want) << c.what;
  }
}

TEST(GetAdaptersAddresses, GivesAnInterfacesUnicastThenAnycastAddresses) {
  FakeIpHelper api;
  api.addresses = {
      {4, 4, u"Ethernet", {sockaddrOf("192.168.1.10")}},
      {7, 7, u"Mobile 1",
       {sockaddrOf("192.168.8.100"), withFamily(sockaddrOf("10.9.9.9"), 17), sockaddrOf("2001:db8:8::100"),
        sockaddrOf("fe80::8", 7), sockaddrOf("192.168.8.101")},
       {sockaddrOf("2001:db8:8::ac")}},
  };
  IpHelperPlatform platform(api);

  struct Case {
    InterfaceInfo iface;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {{7, "Mobile 1", {}}, {"192.168.8.100", "2001:db8:8::100", "fe80::8", "192.168.8.101", "2001:db8:8::ac"}},
      {{4, "Ethernet", {}}, {"192.168.1.10"}},
      // Gone between the interface list and this call: nothing to report, and nothing wrong.
      {{9, "Mobile 2", {}}, {}},
  };
  for (const auto& c : cases) {
    auto addresses = platform.interfaceAddresses(c.iface);
    ASSERT_TRUE(addresses.ok()) << c.iface.name;
    EXPECT_EQ(texts(*addresses), c.addresses) << c.iface.name;
    for (const auto& a : *addresses) EXPECT_EQ(a.size(), 16u) << a;
  }
}

TEST(GetAdaptersAddresses, GrowsItsBufferToTheSizeAskedFor) {
  FakeIpHelper api;
  // Sixty interfaces pass 15000 bytes once they average more than 250 each. A name takes 36
  // characters and a terminator, 74 bytes, and the two sockaddrs take 16 + 32, before the records
  // and list entries are counted.
  for (uint32_t i = 1; i <= 60; ++i) {
    api.addresses.push_back({i, i, u"Mobile broadband connection number " + std::u16string(1, char16_t(u'A' + i % 26)),
                             {sockaddrOf("192.168.8.100"), sockaddrOf("fe80::8", i)}});
  }
  IpHelperPlatform platform(api);

  auto ifaces = platform.interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error();
  EXPECT_EQ(ifaces->size(), 60u);
  ASSERT_EQ(api.addressesCallSizes.size(), 2u);
  EXPECT_EQ(api.addressesCallSizes[0], 15000u);
  // Only a lower bound, because the exact size follows from the layout of the structures.
  EXPECT_GT(api.addressesCallSizes[1], 15000u);
}

TEST(GetAdaptersAddresses, NoAdaptersIsAnEmptyListAndAFailureIsTheSystemsText) {
  FakeIpHelper api;
  IpHelperPlatform platform(api);
  auto none = platform.interfaces();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  // The platform still uses this same api object, so the next call sees both changes. The fake
  // checks the failure code first, and the filled table is never laid out.
  api.addresses = {{4, 4, u"Ethernet", {sockaddrOf("192.168.1.10")}}};
  api.addressesFailure = 8;  // not enough memory
  auto ifaces = platform.interfaces();
  ASSERT_FALSE(ifaces.ok());
  EXPECT_EQ(ifaces.error().text(), "GetAdaptersAddresses: system error 8");
  // Listing the addresses of one interface reads the same table, so it must fail with the same
  // text and not report an interface without addresses.
  auto addresses = platform.interfaceAddresses({4, "Ethernet", {}});
  ASSERT_FALSE(addresses.ok());
  EXPECT_EQ(addresses.error().text(), "GetAdaptersAddresses: system error 8");
}

// The whole of discovery over one imaginary PC: a LAN adapter, two modems (one not yet connected), the
// loopback and a tunnel, as the two IP Helper tables describe them.
TEST(WindowsAdapterDiscovery, FindsTheAdaptersWithAnIPv4GatewayAndMapsEveryAddressToIt) {
  FakeIpHelper api;
  api.addresses = {
      {1, 1, u"Loopback Pseudo-Interface 1", {sockaddrOf("127.0.0.1"), sockaddrOf("::1")}},
      {4, 4, u"Ethernet", {sockaddrOf("192.168.1.10"), sockaddrOf("fe80::4", 4)}},
      {7, 7, u"Мобильный модем", {sockaddrOf("192.168.8.100"), sockaddrOf("2001:db8:8::100"), sockaddrOf("fe80::8", 7)}},
      {9, 9, u"Mobile 2", {sockaddrOf("169.254.20.7")}},
      {0, 14, u"Teredo Tunneling Pseudo-Interface", {sockaddrOf("2001:0:4136:e378::1")}},
  };
  // GetAdaptersInfo knows neither the loopback nor IPv6-only interfaces; Mobile 2 has no gateway yet.
  api.info = {{4, "192.168.1.10", "192.168.1.1"}, {7, "192.168.8.100", "192.168.8.1"}, {9, "169.254.20.7", "0.0.0.0"}};
  IpHelperPlatform platform(api);
  networkHWDriver driver(platform);

  auto devices = driver.GetNetworkDevices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  // Five interfaces leave two devices: the loopback and the tunnel have no record in the other
  // table, and the gateway of Mobile 2 is 0.0.0.0.
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].ID, 4);
  EXPECT_EQ((*devices)[0].Name, "Ethernet");
  EXPECT_EQ((*devices)[0].Gateway.String(), "192.168.1.1");
  EXPECT_EQ((*devices)[1].ID, 7);
  EXPECT_EQ((*devices)[1].Name, "Мобильный модем");
  EXPECT_EQ(texts((*devices)[1].LocalIPs), (std::vector<std::string>{"192.168.8.100", "2001:db8:8::100", "fe80::8"}));
  EXPECT_EQ((*devices)[1].Gateway.String(), "192.168.8.1");

  // The IPv6 addresses have no gateway of their own in these tables. They lead to the IPv4 gateway
  // of the adapter that carries them, joined through index 7 in both tables.
  for (const char* ip : {"192.168.8.100", "2001:db8:8::100", "fe80::8"}) {
    auto [gateway, found] = driver.GetGatewayByLocalIP(Address::parse(ip));
    EXPECT_TRUE(found) << ip;
    EXPECT_EQ(gateway.String(), "192.168.8.1") << ip;
    auto record = driver.GetLocalIPRecord(Address::parse(ip), 7);
    ASSERT_TRUE(record) << ip;
    EXPECT_EQ(record->Interface, "Мобильный модем") << ip;
  }
  // These addresses do exist on the PC, but on interfaces that did not become devices, so the
  // lookup must say not found.
  for (const char* ip : {"127.0.0.1", "169.254.20.7", "2001:0:4136:e378::1"}) {
    EXPECT_FALSE(driver.GetGatewayByLocalIP(Address::parse(ip)).second) << ip;
  }
}

}  // namespace
}  // namespace korvane::net::iphlpapi
