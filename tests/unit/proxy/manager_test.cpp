/*
 * Tests the registry that numbers proxy ports and stores proxy instances under a pair of numbers.
 * Each registry test builds its own through manager::New(), so port counters and entries from one
 * case do not reach the next. Ports come from two separate ranges, one per address family, and a
 * used-up range gives 0. Entries go in and come out as whole copies, and SetProxyLocalIP changes
 * just the address inside a stored one. Two cases run four threads against one registry, and the
 * last checks the shared object behind Manager().
 */
#include "proxy/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace korvane::proxy {
namespace {

// Builds a filled-in entry whose fields all differ from a default instance, so a test can tell a
// kept field from a lost one.
instance running(const char* ip, uint32_t port, int32_t id) {
  return instance{.LocalIP = Address::parse(ip),
                  .Port = port,
                  .DeviceName = "Mobile " + std::to_string(id),
                  .DeviceID = id,
                  .DeviceGateway = Address::parse("192.168.8.1"),
                  .CloseFunc = [] { return Status::Ok(); },
                  .IsRunning = true};
}

TEST(Registry, FamiliesCountIndependentlyFromTheirFirstPort) {
  auto registry = manager::New();
  manager& m = *registry;
  EXPECT_EQ(m.getPort(false), 10001u);
  EXPECT_EQ(m.getPort(true), 20001u);
  EXPECT_EQ(m.getPort(false), 10002u);
  EXPECT_EQ(m.getPort(true), 20002u);
}

TEST(Registry, RangesEndAtTheirLastNumberAndStayUsedUp) {
  for (bool v6 : {false, true}) {
    auto registry = manager::New();
    manager& m = *registry;
    uint32_t last = 0;
    // Counting starts at 10001, so call 9999 returns 10001 + 9998 = 19999; for IPv6 the same sum
    // from 20001 gives 29999.
    for (int i = 1; i <= 9999; ++i) last = m.getPort(v6);
    EXPECT_EQ(last, v6 ? 29999u : 19999u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.getPort(v6), 0u) << "call " << 10000 + i;
    // Using up one range must leave the other at its first number.
    EXPECT_EQ(m.getPort(!v6), v6 ? 10001u : 20001u);
  }
}

TEST(Registry, ConcurrentCallersNeverShareANumber) {
  auto registry = manager::New();
  manager& m = *registry;
  // One list per thread, sized before the threads start, so they can append without a lock of
  // their own.
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) got[t].push_back(m.getPort(false));
    });
  for (auto& th : threads) th.join();
  std::multiset<uint32_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // 4 × 3000 = 12000 calls meet 9999 numbers, so the remaining 2001 calls must get 0.
  EXPECT_EQ(all.count(0), 12000u - 9999u);
  // Erasing by value drops all the zeros at once, leaving 9999 results; if they are also 9999
  // distinct values, no number was given twice.
  all.erase(0);
  EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), 9999u);
  EXPECT_EQ(*all.begin(), 10001u);
  EXPECT_EQ(*all.rbegin(), 19999u);
}

TEST(Registry, MissingKeyGivesTheZeroRecord) {
  auto registry = manager::New();
  manager& m = *registry;
  instance i = m.GetProxyInstance(7, 0);
  EXPECT_FALSE(i.IsRunning);
  EXPECT_EQ(i.Port, 0u);
  EXPECT_TRUE(i.LocalIP.empty());
  EXPECT_FALSE(i.CloseFunc);
  m.unsetProxyInstance(7, 0);  // no entry: nothing happens
  EXPECT_TRUE(m.GetProxyInstances().empty());
}

TEST(Registry, KeysAreExactText) {
  EXPECT_EQ(instanceKey(12, 0), "12_0");
  EXPECT_EQ(instanceKey(-3, 1), "-3_1");
  auto registry = manager::New();
  manager& m = *registry;
  // Without the separator both keys would read "111" and the second entry would overwrite the
  // first.
  m.setProxyInstance(1, 11, running("10.0.0.1", 10001, 1));
  m.setProxyInstance(11, 1, running("10.0.0.2", 10002, 11));
  EXPECT_EQ(m.GetProxyInstance(1, 11).Port, 10001u);
  EXPECT_EQ(m.GetProxyInstance(11, 1).Port, 10002u);
  EXPECT_EQ(m.GetProxyInstances().size(), 2u);
}

TEST(Registry, SetReplacesTheWholeEntryAndUnsetRemovesIt) {
  auto registry = manager::New();
  manager& m = *registry;
  m.setProxyInstance(3, 0, running("10.0.0.1", 10001, 3));
  instance other;
  other.Port = 10009;
  // The replacement has just its port set, so a merge with the old entry would show up as a
  // leftover name or running flag.
  m.setProxyInstance(3, 0, other);
  instance got = m.GetProxyInstance(3, 0);
  EXPECT_EQ(got.Port, 10009u);
  EXPECT_FALSE(got.IsRunning);
  EXPECT_TRUE(got.DeviceName.empty());
  m.unsetProxyInstance(3, 0);
  EXPECT_EQ(m.GetProxyInstance(3, 0).Port, 0u);
}

TEST(Registry, SetProxyLocalIPComparesByText) {
  auto registry = manager::New();
  manager& m = *registry;
  const uint8_t four[] = {192, 168, 8, 100};
  instance first = running("192.168.8.100", 10001, 5);
  // Replaces the address parsed from text by its 4-byte form, so the size shows later whether a
  // write took place.
  first.LocalIP = Address::fromBytes(four);
  m.setProxyInstance(5, 0, first);

  // The 16-byte form of the same address writes nothing: the stored value keeps its 4 bytes.
  m.SetProxyLocalIP(5, 0, Address::parse("192.168.8.100"));
  EXPECT_EQ(m.GetProxyInstance(5, 0).LocalIP.size(), 4u);

  m.SetProxyLocalIP(5, 0, Address::parse("192.168.8.101"));
  instance got = m.GetProxyInstance(5, 0);
  EXPECT_EQ(got.LocalIP.String(), "192.168.8.101");
  EXPECT_EQ(got.Port, 10001u);
  EXPECT_TRUE(got.IsRunning);
  EXPECT_TRUE(got.CloseFunc);
  EXPECT_EQ(got.DeviceName, "Mobile 5");
  EXPECT_EQ(got.DeviceGateway.String(), "192.168.8.1");
}

TEST(Registry, CopiesHandedOutAreSnapshots) {
  auto registry = manager::New();
  manager& m = *registry;
  m.setProxyInstance(1, 0, running("10.0.0.1", 10001, 1));
  instance copy = m.GetProxyInstance(1, 0);
  std::vector<instance> all = m.GetProxyInstances();
  // Both copies were taken before this change and must keep the old address.
  m.SetProxyLocalIP(1, 0, Address::parse("10.0.0.2"));
  EXPECT_EQ(copy.LocalIP.String(), "10.0.0.1");
  EXPECT_EQ(all[0].LocalIP.String(), "10.0.0.1");
}

TEST(Registry, ConcurrentUseKeepsEveryEntry) {
  auto registry = manager::New();
  manager& m = *registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The thread number is half of the key, so threads never write each other's entries; the
        // 2000 port requests stay within the range.
        m.setProxyInstance(t, i, running("10.0.0.1", m.getPort(false), t));
        m.SetProxyLocalIP(t, i, Address::parse("10.0.1.1"));
        (void)m.GetProxyInstances();
        // Odd indexes are removed again, which leaves 250 of 500 entries per thread.
        if (i % 2) m.unsetProxyInstance(t, i);
      }
    });
  for (auto& th : threads) th.join();
  auto all = m.GetProxyInstances();
  EXPECT_EQ(all.size(), 4u * 250u);
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const instance& i) { return i.LocalIP.String() == "10.0.1.1"; }));
}

TEST(Registry, ManagerIsOneProcessWideRegistry) {
  manager* a = nullptr;
  manager* b = nullptr;
  // Two threads ask at the same time so that creation on first use is exercised too; the joins
  // must come before a and b are read.
  std::thread t1([&] { a = &Manager(); });
  std::thread t2([&] { b = &Manager(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, &Manager());
}

}  // namespace
}  // namespace korvane::proxy
