#include "proxy/port_state.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

const AdapterIdentity usb0{"usb0", "02:00:00:00:00:01"};
const AdapterIdentity usb1{"usb1", "02:00:00:00:00:02"};
const AdapterIdentity usb2{"usb2", "02:00:00:00:00:03"};
const AdapterIdentity ppp0{"ppp0", ""};

// One start of the service: every adapter present asks for the ports of its addresses, in order.
struct Ask {
  AdapterIdentity adapter;
  int32_t index;
  bool ipv6;
};
std::vector<uint32_t> start(PortAssignments& ports, const std::vector<Ask>& asks) {
  std::vector<AdapterIdentity> present;
  for (const auto& a : asks) {
    if (std::find(present.begin(), present.end(), a.adapter) == present.end()) present.push_back(a.adapter);
  }
  std::vector<uint32_t> out;
  for (const auto& a : asks) out.push_back(ports.portFor(a.adapter, a.index, a.ipv6, present));
  return out;
}

TEST(PortAssignments, NumbersAreHandedOutLowestFirstPerFamilyAndKeptAcrossARestart) {
  PortAssignments first;
  EXPECT_EQ(start(first, {{usb0, 0, false}, {usb0, 1, true}, {usb1, 0, false}, {ppp0, 0, false}}),
            (std::vector<uint32_t>{10001, 20001, 10002, 10003}));
  EXPECT_TRUE(first.takeChanged());
  EXPECT_EQ(start(first, {{usb0, 0, false}, {usb1, 0, false}}), (std::vector<uint32_t>{10001, 10002}))
      << "asking again in one run gives the same numbers";
  EXPECT_FALSE(first.takeChanged());

  // The next start, in another order, with usb0 unplugged and a new modem: the others keep theirs, usb0's
  // numbers stay reserved for it, and the new one gets the lowest number nobody holds.
  PortAssignments second(first.records());
  EXPECT_EQ(start(second, {{usb2, 0, false}, {ppp0, 0, false}, {usb1, 0, false}}),
            (std::vector<uint32_t>{10004, 10003, 10002}));
  EXPECT_TRUE(second.takeChanged());

  PortAssignments third(second.records());
  EXPECT_EQ(start(third, {{usb0, 0, false}, {usb0, 1, true}, {usb2, 0, false}}),
            (std::vector<uint32_t>{10001, 20001, 10004}));
  EXPECT_FALSE(third.takeChanged());
}

TEST(PortAssignments, AReplugThatRenamedTheModemKeepsItsNumbersByHardwareAddress) {
  PortAssignments before;
  start(before, {{usb0, 0, false}, {usb1, 0, false}});

  // The two modems swapped names: each is found by its hardware address.
  PortAssignments swapped(before.records());
  const AdapterIdentity aAsUsb1{"usb1", usb0.hardwareAddress}, bAsUsb0{"usb0", usb1.hardwareAddress};
  EXPECT_EQ(start(swapped, {{bAsUsb0, 0, false}, {aAsUsb1, 0, false}}), (std::vector<uint32_t>{10002, 10001}));
  EXPECT_TRUE(swapped.takeChanged()) << "the records follow the new names";
  PortAssignments again(swapped.records());
  EXPECT_EQ(start(again, {{bAsUsb0, 0, false}, {aAsUsb1, 0, false}}), (std::vector<uint32_t>{10002, 10001}));

  // Without a hardware address, a new name is a new adapter.
  PortAssignments ppp;
  start(ppp, {{ppp0, 0, false}});
  PortAssignments renamed(ppp.records());
  EXPECT_EQ(start(renamed, {{AdapterIdentity{"ppp1", ""}, 0, false}}), (std::vector<uint32_t>{10002}));
}

TEST(PortAssignments, ASharedHardwareAddressNeverMovesANumberToAnotherModem) {
  const std::string shared = "0c:5b:8f:27:9a:64";  // several sticks of one model come with this one
  const AdapterIdentity a{"usb0", shared}, b{"usb1", shared}, c{"usb2", shared};

  PortAssignments one;
  start(one, {{a, 0, false}});
  // usb0 is still there: a second stick with its address is enumerated first, and must not take usb0's.
  PortAssignments present(one.records());
  EXPECT_EQ(start(present, {{c, 0, false}, {a, 0, false}}), (std::vector<uint32_t>{10002, 10001}));

  // Two recorded sticks share the address: a renamed one cannot be told apart, so it gets a new number.
  PortAssignments two;
  start(two, {{a, 0, false}, {b, 0, false}});
  PortAssignments ambiguous(two.records());
  EXPECT_EQ(start(ambiguous, {{c, 0, false}}), (std::vector<uint32_t>{10003}));

  // One recorded stick, renamed, with nothing else of its address present: it keeps its number.
  PortAssignments alone(one.records());
  EXPECT_EQ(start(alone, {{c, 0, false}}), (std::vector<uint32_t>{10001}));
  // ...and a second stick turning up in the same run does not take it again.
  EXPECT_EQ(alone.portFor(b, 0, false, {c, b}), 10002u);
}

TEST(PortAssignments, FixedPortsWinAndAreNeverHandedToAnotherAdapter) {
  PortAssignments before;
  start(before, {{usb0, 0, false}, {usb1, 0, false}, {usb2, 0, false}});  // 10001, 10002, 10003

  // The configuration now fixes usb2 on 10001 and an absent modem on 10004.
  std::vector<FixedPorts> fixed = {FixedPorts{AdapterMatch{"", usb2.hardwareAddress}, {10001, 20005}},
                                   FixedPorts{AdapterMatch{"wwan9", ""}, {10004}}};
  PortAssignments after(before.records(), fixed);
  EXPECT_EQ(start(after, {{usb2, 0, false}, {usb2, 1, true}, {usb1, 0, false}, {usb0, 0, false}}),
            (std::vector<uint32_t>{10001, 20005, 10002, 10003}))
      << "usb0 lost 10001 to the fixed port and gets the lowest number free: not 10001, not usb1's, not 10004";
  EXPECT_TRUE(after.takeChanged());

  // A record holding a number that is now fixed for another adapter gives it up even when asked first.
  PortAssignments order(before.records(), fixed);
  EXPECT_EQ(order.portFor(usb0, 0, false, {usb0, usb2}), 10004u + 1);
  EXPECT_EQ(order.portFor(usb2, 0, false, {usb0, usb2}), 10001u);

  // An index the fixed list does not reach is numbered as any other.
  PortAssignments beyond({}, fixed);
  EXPECT_EQ(beyond.portFor(usb2, 2, false), 10002u);
}

TEST(PortAssignments, AUsedUpRangeGivesZero) {
  std::vector<PortRecord> full;
  for (uint32_t port = 10001; port <= 19999; ++port)
    full.push_back({"eth" + std::to_string(port), "", 0, port});
  PortAssignments ports(full);
  EXPECT_EQ(ports.portFor(usb0, 0, false), 0u);
  EXPECT_EQ(ports.portFor(usb0, 1, true), 20001u) << "the other family's range is its own";
}

TEST(PortState, RecordsSurviveTheirTextAndDamagedTextIsRefused) {
  std::vector<PortRecord> records = {{"usb0", "02:00:00:00:00:01", 0, 10001},
                                     {"wwan \"0\"", "", 1, 20001}};
  auto decoded = decodePortState(encodePortState(records));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, records);
  EXPECT_TRUE(decodePortState(encodePortState({})).ok());

  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"version\":1,\"ports\":[", "not JSON"},
      {"[]", "not a JSON object"},
      {"{\"ports\":[]}", "not version 1"},
      {"{\"version\":2,\"ports\":[]}", "not version 1"},
      {"{\"version\":1}", "no list of ports"},
      {"{\"version\":1,\"ports\":[7]}", "a port record is not an object"},
      {"{\"version\":1,\"ports\":[{\"index\":0,\"port\":10001}]}", "a port record has no interface name"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"usb0\",\"port\":10001}]}", "a port record has no address index"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"usb0\",\"index\":-1,\"port\":10001}]}", "a port record has no address index"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"usb0\",\"index\":0,\"port\":70000}]}",
       "a port record has no port number from 1 to 65535"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"usb0\",\"index\":0,\"port\":\"10001\"}]}",
       "a port record has no port number from 1 to 65535"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"usb0\",\"hardware_address\":\"zz\",\"index\":0,\"port\":1}]}",
       "a hardware address is not one: zz"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"a\",\"index\":0,\"port\":10001},"
       "{\"interface\":\"b\",\"index\":0,\"port\":10001}]}",
       "port 10001 is recorded twice"},
      {"{\"version\":1,\"ports\":[{\"interface\":\"a\",\"index\":0,\"port\":10001},"
       "{\"interface\":\"a\",\"index\":0,\"port\":10002}]}",
       "address 0 of a is recorded twice"},
  };
  for (const auto& c : cases) {
    auto r = decodePortState(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.why)) << c.text << " -> " << r.error();
  }
}

class PortStateFile : public ::testing::Test {
 protected:
  testfiles::TempFolder dir_;
  const std::string path_ = dir_.file("ports.json");
};

TEST_F(PortStateFile, NoFileIsAFirstStartAndASavedFileIsReadBack) {
  LoadedPortState none = loadPortState(path_);
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.problem, "");

  PortAssignments ports;
  start(ports, {{usb0, 0, false}, {usb1, 0, false}});
  ASSERT_TRUE(savePortState(path_, ports.records()));
  LoadedPortState loaded = loadPortState(path_);
  EXPECT_EQ(loaded.problem, "");
  EXPECT_EQ(loaded.records, ports.records());
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"ports.json"});
}

TEST_F(PortStateFile, ADamagedFileIsSetAsideAndTheServiceStartsWithNoRecords) {
  const std::string cutOff = "{\"version\":1,\"ports\":[{\"interface\":\"usb0\",\"index\":0,\"po";  // a crash
  dir_.write("ports.json", cutOff);
  LoadedPortState loaded = loadPortState(path_);
  EXPECT_TRUE(loaded.records.empty());
  auto left = dir_.names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("ports.json.damaged-")) << left[0];
  EXPECT_TRUE(loaded.problem.starts_with("state file " + path_ + " is damaged (not JSON: ")) << loaded.problem;
  EXPECT_TRUE(loaded.problem.ends_with("); set aside as " + dir_.file(left[0]) + "; ports are numbered afresh"))
      << loaded.problem;
  EXPECT_EQ(dir_.read(left[0]), cutOff) << "the damaged text is kept for the operator";
  EXPECT_EQ(loadPortState(path_).problem, "") << "the next start finds no file: a first start";
}

}  // namespace
}  // namespace korvane::proxy
