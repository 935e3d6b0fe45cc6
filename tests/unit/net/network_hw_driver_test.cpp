#include "net/network_hw_driver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace korvane::net {
namespace {

// The adapter tables of an imaginary machine; each test writes the tables it needs.
class FakePlatform final : public Platform {
 public:
  std::vector<InterfaceInfo> ifaces;
  std::map<int32_t, std::vector<Address>> addresses;
  std::vector<AdapterRecord> records;
  std::optional<Error> interfacesError;
  std::optional<int32_t> failAddressesOf;
  bool failRecords = false;

  Result<std::vector<InterfaceInfo>> interfaces() override {
    if (interfacesError) return *interfacesError;
    return ifaces;
  }
  Result<std::vector<Address>> interfaceAddresses(const InterfaceInfo& iface) override {
    if (failAddressesOf == iface.index) return Error("address table unavailable");
    return addresses[iface.index];
  }
  Result<std::vector<AdapterRecord>> adapterRecords() override {
    if (failRecords) return Error("GetAdaptersInfo: The data area passed to a system call is too small.");
    return records;
  }

  void addInterface(int32_t index, std::string name, std::vector<std::string> ips, std::string hardware = "") {
    ifaces.push_back({index, std::move(name), std::move(hardware)});
    for (auto& ip : ips) addresses[index].push_back(Address::parse(ip));
  }
};

Address v4(const char* text) { return Address::parse(text).to4(); }

struct DeviceCase {
  const char* what;
  std::vector<AdapterRecord> records;
  bool isDevice;
  const char* gateway;  // text of the reported gateway; "" for the empty address
};

// Which adapters become devices is decided by the first adapter record with the interface's index
// alone: an IPv4 default gateway and an assigned IPv4 address are both needed.
TEST(GetNetworkDevices, AdapterRecordDecidesWhetherAnInterfaceIsADevice) {
  const DeviceCase cases[] = {
      {"gateway and address", {{7, "192.168.8.100", "192.168.8.1"}}, true, "192.168.8.1"},
      {"no default gateway", {{7, "192.168.8.100", "0.0.0.0"}}, false, nullptr},
      {"address not yet assigned", {{7, "0.0.0.0", "192.168.8.1"}}, false, nullptr},
      {"no record for the interface", {{8, "192.168.8.100", "192.168.8.1"}}, false, nullptr},
      {"gateway text is not an address", {{7, "192.168.8.100", ""}}, true, ""},
      {"only the first record of an index counts",
       {{7, "192.168.8.100", "0.0.0.0"}, {7, "192.168.8.100", "192.168.8.1"}},
       false,
       nullptr},
      {"records of other interfaces are passed over",
       {{3, "10.0.0.5", "10.0.0.1"}, {7, "192.168.8.100", "192.168.8.1"}},
       true,
       "192.168.8.1"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.addInterface(7, "usb0", {"192.168.8.100"});
    platform.records = c.records;
    networkHWDriver driver(platform);

    auto devices = driver.GetNetworkDevices();
    ASSERT_TRUE(devices.ok()) << c.what;
    ASSERT_EQ(devices->size(), c.isDevice ? 1u : 0u) << c.what;
    auto [gw, found] = driver.GetGatewayByLocalIP(Address::parse("192.168.8.100"));
    EXPECT_EQ(found, c.isDevice) << c.what;
    if (!c.isDevice) continue;
    const NetworkDevice& d = devices->front();
    EXPECT_EQ(d.ID, 7) << c.what;
    EXPECT_EQ(d.Name, "usb0") << c.what;
    EXPECT_EQ(d.Gateway.String(), c.gateway) << c.what;
    EXPECT_EQ(d.Gateway.size(), std::string_view(c.gateway).empty() ? 0u : 16u) << c.what;
  }
}

TEST(GetNetworkDevices, ReportsDevicesInInterfaceOrderWithAllTheirAddresses) {
  FakePlatform platform;
  platform.addInterface(1, "lo", {"127.0.0.1", "::1"});
  platform.addInterface(5, "usb1", {"192.168.9.100", "2001:db8:9::100", "fe80::9"}, "0c:5b:8f:27:9a:64");
  platform.addInterface(3, "usb0", {"192.168.8.100", "fe80::8"});
  platform.addInterface(9, "tun0", {});
  platform.records = {{1, "127.0.0.1", "0.0.0.0"},
                      {3, "192.168.8.100", "192.168.8.1"},
                      {5, "192.168.9.100", "192.168.9.1"}};
  networkHWDriver driver(platform);

  auto devices = driver.GetNetworkDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Name, "usb1");
  EXPECT_EQ((*devices)[1].Name, "usb0");
  // The hardware address comes with the device, so its ports can be found again after a restart.
  EXPECT_EQ((*devices)[0].HardwareAddress, "0c:5b:8f:27:9a:64");
  EXPECT_EQ((*devices)[1].HardwareAddress, "");
  std::vector<std::string> usb1;
  for (const auto& ip : (*devices)[0].LocalIPs) usb1.push_back(ip.String());
  EXPECT_EQ(usb1, (std::vector<std::string>{"192.168.9.100", "2001:db8:9::100", "fe80::9"}));

  // Every address of a device, the IPv6 ones included, leads to the device's IPv4 gateway, and so
  // to the modem's DNS server.
  struct Lookup {
    Address ip;
    bool found;
    const char* gateway;
    const char* iface;
  };
  const Lookup lookups[] = {
      {v4("192.168.9.100"), true, "192.168.9.1", "usb1"},
      {Address::parse("192.168.9.100"), true, "192.168.9.1", "usb1"},
      {Address::parse("2001:db8:9::100"), true, "192.168.9.1", "usb1"},
      {Address::parse("fe80::9"), true, "192.168.9.1", "usb1"},
      {v4("192.168.8.100"), true, "192.168.8.1", "usb0"},
      {Address::parse("fe80::8"), true, "192.168.8.1", "usb0"},
      {v4("127.0.0.1"), false, "", nullptr},
      {Address::parse("::1"), false, "", nullptr},
      {v4("192.168.10.100"), false, "", nullptr},
  };
  for (const auto& l : lookups) {
    auto [gw, found] = driver.GetGatewayByLocalIP(l.ip);
    EXPECT_EQ(found, l.found) << l.ip;
    EXPECT_EQ(gw.String(), l.gateway) << l.ip;
    auto record = driver.GetLocalIPRecord(l.ip, 0);
    EXPECT_EQ(record ? std::optional(record->Interface) : std::nullopt,
              l.iface ? std::optional<std::string>(l.iface) : std::nullopt)
        << l.ip;
  }
}

TEST(GetNetworkDevices, AddressesKeepTheirLastGatewayAfterTheAdapterIsGone) {
  FakePlatform platform;
  platform.addInterface(3, "usb0", {"192.168.8.100", "fe80::8"});
  platform.addInterface(4, "usb1", {"192.168.9.100"});
  platform.records = {{3, "192.168.8.100", "192.168.8.1"}, {4, "192.168.9.100", "192.168.9.1"}};
  networkHWDriver driver(platform);

  EXPECT_FALSE(driver.GetGatewayByLocalIP(v4("192.168.8.100")).second) << "nothing is known before enumerating";
  ASSERT_TRUE(driver.GetNetworkDevices().ok());

  // usb0 is unplugged; its address 192.168.9.100 turns up on a new adapter behind another modem.
  platform.ifaces = {{6, "usb2", ""}};
  platform.addresses = {{6, {Address::parse("192.168.9.100")}}};
  platform.records = {{6, "192.168.9.100", "192.168.20.1"}};
  auto devices = driver.GetNetworkDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);

  EXPECT_EQ(driver.GetGatewayByLocalIP(v4("192.168.8.100")).first.String(), "192.168.8.1");
  EXPECT_EQ(driver.GetGatewayByLocalIP(Address::parse("fe80::8")).first.String(), "192.168.8.1");
  EXPECT_EQ(driver.GetGatewayByLocalIP(v4("192.168.9.100")).first.String(), "192.168.20.1");
  EXPECT_EQ(driver.GetLocalIPRecord(v4("192.168.9.100"), 0)->Interface, "usb2");
  // The address is still remembered on the adapter that is gone, with what that adapter had.
  EXPECT_EQ(driver.GetLocalIPRecord(v4("192.168.9.100"), 4)->Gateway.String(), "192.168.9.1");
  EXPECT_EQ(driver.GetLocalIPRecord(v4("192.168.9.100"), 6)->Gateway.String(), "192.168.20.1");
}

// HiLink sticks as shipped: every one is 192.168.8.1, and each one's DHCP may hand the PC the same
// address. The records stay apart per adapter; the lookup by address alone names the last one seen.
TEST(GetNetworkDevices, AdaptersSharingGatewayAndAddressKeepRecordsOfTheirOwn) {
  FakePlatform platform;
  platform.addInterface(5, "usb1", {"192.168.8.100"});
  platform.addInterface(6, "usb2", {"192.168.8.100"});
  platform.addInterface(7, "usb3", {"192.168.8.101"});
  platform.records = {{5, "192.168.8.100", "192.168.8.1"},
                      {6, "192.168.8.100", "192.168.8.1"},
                      {7, "192.168.8.101", "192.168.8.1"}};
  networkHWDriver driver(platform);
  auto devices = driver.GetNetworkDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 3u);

  struct Lookup {
    const char* ip;
    int32_t deviceID;
    const char* iface;  // nullptr: no record
  };
  const Lookup lookups[] = {
      {"192.168.8.100", 5, "usb1"}, {"192.168.8.100", 6, "usb2"}, {"192.168.8.101", 7, "usb3"},
      {"192.168.8.101", 5, nullptr}, {"192.168.8.100", 7, nullptr}, {"192.168.8.100", 0, "usb2"},
  };
  for (const auto& l : lookups) {
    auto record = driver.GetLocalIPRecord(v4(l.ip), l.deviceID);
    ASSERT_EQ(record.has_value(), l.iface != nullptr) << l.ip << " on " << l.deviceID;
    if (!record) continue;
    EXPECT_EQ(record->Interface, l.iface) << l.ip << " on " << l.deviceID;
    EXPECT_EQ(record->Gateway.String(), "192.168.8.1");
    EXPECT_EQ(record->DeviceID, l.deviceID == 0 ? 6 : l.deviceID);
  }
}

TEST(GetNetworkDevices, AnInterfaceListFailureYieldsNoDevices) {
  FakePlatform platform;
  platform.addInterface(3, "usb0", {"192.168.8.100"});
  platform.records = {{3, "192.168.8.100", "192.168.8.1"}};
  platform.interfacesError = Error("route ip+net: netlinkrib: too many open files");
  networkHWDriver driver(platform);

  auto devices = driver.GetNetworkDevices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().text(), "route ip+net: netlinkrib: too many open files");
  EXPECT_FALSE(driver.GetGatewayByLocalIP(v4("192.168.8.100")).second);
}

// The devices found before the failing interface are dropped too: a half list would make the
// reconciliation pass believe modems had gone.
TEST(GetNetworkDevices, AnAddressListFailureDropsTheDevicesFoundSoFar) {
  FakePlatform platform;
  platform.addInterface(3, "usb0", {"192.168.8.100"});
  platform.addInterface(4, "usb1", {"192.168.9.100"});
  platform.records = {{3, "192.168.8.100", "192.168.8.1"}, {4, "192.168.9.100", "192.168.9.1"}};
  platform.failAddressesOf = 4;
  networkHWDriver driver(platform);

  auto devices = driver.GetNetworkDevices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().text(), "address table unavailable");
}

// A failing adapter-table read makes each interface look like one without a gateway: no devices,
// yet no error for the caller.
TEST(GetNetworkDevices, AnAdapterTableFailureSkipsTheInterfaceSilently) {
  FakePlatform platform;
  platform.addInterface(3, "usb0", {"192.168.8.100"});
  platform.records = {{3, "192.168.8.100", "192.168.8.1"}};
  platform.failRecords = true;
  networkHWDriver driver(platform);

  auto devices = driver.GetNetworkDevices();
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
  auto gw = driver.getGatewayByInterface(3);
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().text(), "GetAdaptersInfo: The data area passed to a system call is too small.");
}

TEST(GetGatewayByInterface, NamesTheMissingGateway) {
  FakePlatform platform;
  platform.records = {{3, "192.168.8.100", "0.0.0.0"}, {4, "0.0.0.0", "192.168.9.1"}, {5, "10.1.1.2", "10.1.1.1"}};
  networkHWDriver driver(platform);
  for (int32_t id : {3, 4, 6}) {
    auto gw = driver.getGatewayByInterface(id);
    ASSERT_FALSE(gw.ok()) << id;
    EXPECT_EQ(gw.error().text(), "not found gateway address") << id;
  }
  auto gw = driver.getGatewayByInterface(5);
  ASSERT_TRUE(gw.ok());
  EXPECT_EQ(*gw, Address::parse("10.1.1.1"));
}

}  // namespace
}  // namespace korvane::net
