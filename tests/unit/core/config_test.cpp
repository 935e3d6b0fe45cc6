/*
 * Checks the rules by which configuration values are chosen: port access and rotation timers by
 * lookup, startup values across a reload, and settings by the order environment, file, build. It
 * also runs reader threads against LiveConfig while another thread stores new configurations. The
 * settings test changes process-wide environment variables, so it clears them before it takes its
 * baseline.
 */
#include "core/config.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Dereferences each parse result unchecked, so the texts must be valid networks.
Allowlist networks(std::initializer_list<const char*> texts) {
  std::vector<IPNetwork> out;
  for (const char* t : texts) out.push_back(*IPNetwork::parse(t));
  return Allowlist(std::move(out));
}

TEST(Config, APortWithoutSettingsOfItsOwnHasTheAllPortsAccess) {
  Config config;
  config.allPorts.allow = networks({"192.168.1.0/24"});
  config.allPorts.users.add("alice", "a");
  PortAccess own;
  own.users.add("carol", "c");
  config.ports[10001] = own;

  EXPECT_EQ(config.accessFor(10002), config.allPorts);
  EXPECT_EQ(config.accessFor(10001), own);
  EXPECT_TRUE(config.accessFor(10001).allow.empty());
  EXPECT_TRUE(Config{}.accessFor(10001).users.empty()) << "the defaults ask for nothing";
}

TEST(Config, ARotationTimerOfAnAdapterWinsOverTheOneForEveryModem) {
  RotationConfig rotation;
  rotation.every = 90min;
  // An empty half of an AdapterMatch sets no condition: the first entry matches by interface name
  // alone, the second by hardware address alone.
  rotation.everyByAdapter = {{AdapterMatch{"wwan0", ""}, 30min}, {AdapterMatch{"", "0c:5b:8f:27:9a:64"}, 10min}};
  EXPECT_EQ(rotation.everyForAdapter("wwan0", "02:00:00:00:00:01"), 30min);
  EXPECT_EQ(rotation.everyForAdapter("usb3", "0c:5b:8f:27:9a:64"), 10min);
  EXPECT_EQ(rotation.everyForAdapter("wwan0", "0c:5b:8f:27:9a:64"), 30min) << "the first match applies";
  EXPECT_EQ(rotation.everyForAdapter("usb4", ""), 90min);
}

TEST(Config, AReloadKeepsWhatIsReadAtStartAndNamesWhatChanged) {
  Config running;
  running.startup.stateFile = "/var/lib/korvane/ports.json";
  running.startup.fixedPorts = {FixedPorts{AdapterMatch{"wwan0", ""}, {10001}}};
  running.apiToken = "old";

  Config next;
  next.startup.stateFile = "/tmp/other.json";
  next.startup.apiListenAddress = Address::parse("127.0.0.1");
  next.startup.fixedPorts = running.startup.fixedPorts;
  next.startup.settings.olaxPassword = "changed";
  next.apiToken = "new";
  next.allPorts.users.add("bob", "b");

  // Changes next in place: its startup part is overwritten with the running one, and the names of
  // the values that differed are returned. fixedPorts is equal on both sides, so adapter.ports is
  // not named.
  auto waiting = Config::keepStartupOf(running, next);
  EXPECT_EQ(waiting, (std::vector<std::string>{"api.listen", "proxy.state_file", "settings"}));
  EXPECT_EQ(next.startup, running.startup);
  EXPECT_EQ(next.apiToken, "new");
  EXPECT_EQ(next.allPorts.users.size(), 1u);

  Config same = running;
  EXPECT_TRUE(Config::keepStartupOf(running, same).empty());
}

// Readers keep the configuration they took while a reload swaps in another; each sees one whole
// configuration, never a mix. (The sanitizers of the test build catch a torn or freed read.)
TEST(LiveConfig, ReadersSeeWholeConfigurationsWhileReloadsSwapThem) {
  // Writes the same number into two fields, so a reader can detect a mix: "token-7" must come with
  // extraAttempts 7.
  auto make = [](int n) {
    auto c = std::make_shared<Config>();
    c->apiToken = "token-" + std::to_string(n);
    c->rotation.extraAttempts = n;
    return std::shared_ptr<const Config>(std::move(c));
  };
  LiveConfig live(make(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = live.load();
        if (c->apiToken != "token-" + std::to_string(c->rotation.extraAttempts)) ++torn;
      }
    });
  }
  // Taken before the first store, so it must still show number 0 after 2000 swaps.
  auto held = live.load();
  for (int n = 1; n <= 2000; ++n) live.store(make(n));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(held->apiToken, "token-0") << "a held configuration outlives the swap";
  EXPECT_EQ(live.load()->apiToken, "token-2000");
}

TEST(Settings, TheEnvironmentWinsOverTheFileWhichWinsOverTheBuild) {
  // A variable inherited from the shell would win over the file and the build and distort both
  // comparisons below.
  testenv::unset("KORVANE_PRODUCT_SITE");
  testenv::unset("KORVANE_FALLBACK_DNS");
  const Settings built = resolveSettings({});
  EXPECT_FALSE(built.productSite.empty());

  Settings file;
  file.productSite = "file.example";
  file.fallbackDNSServer = "192.0.2.53";
  EXPECT_EQ(resolveSettings(file).productSite, "file.example");
  // The file's olaxUsername was never set, and an unset field falls through to the built-in value.
  EXPECT_EQ(resolveSettings(file).olaxUsername, built.olaxUsername) << "a setting the file leaves out";

  testenv::set("KORVANE_FALLBACK_DNS", "198.51.100.53");
  EXPECT_EQ(resolveSettings(file).fallbackDNSServer, "198.51.100.53");
  testenv::set("KORVANE_FALLBACK_DNS", "");
  EXPECT_EQ(resolveSettings(file).fallbackDNSServer, "192.0.2.53") << "an empty variable names nothing";
  // The environment belongs to the whole process, so a value left here would reach tests that run
  // later.
  testenv::unset("KORVANE_FALLBACK_DNS");
}

}  // namespace
}  // namespace korvane
