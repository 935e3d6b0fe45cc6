/*
 * Writes a TOML configuration into a temporary folder, starts a LiveConfig from it, rewrites or
 * deletes the file, and checks what reloadConfig applies and logs. A test builds its LiveConfig
 * before the second write, because the first content is the running configuration that the reload
 * starts from. The fixture's reload() turns captured stderr into lines, so comparing the whole
 * list also shows that nothing else was logged. Snapshots from live.load() tell a swapped
 * configuration from a kept one.
 */
#include "app/config_file.hpp"
#include "app/config_reload.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

class ConfigReload : public ::testing::Test {
 protected:
  void write(const std::string& text) { dir_.write("korvane.toml", text); }

  // Reloads and returns the log lines it wrote, without their date and time.
  std::vector<std::string> reload(LiveConfig& live, bool expectApplied) {
    ::testing::internal::CaptureStderr();
    bool applied = reloadConfig(live, path_);
    std::string err = ::testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(applied, expectApplied);
    std::vector<std::string> lines;
    std::istringstream in(err);
    // The sample stamp matters only for its width of 20 characters; another stamp of the same
    // layout is cut just as well. A line shorter than that makes substr throw std::out_of_range,
    // which fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::string("2026/12/15 03:54:36 ").size()));
    return lines;
  }

  // Must stay declared before path_, whose initializer calls it: members are constructed in order
  // of declaration.
  testfiles::TempFolder dir_;
  const std::string path_ = dir_.file("korvane.toml");
};

TEST_F(ConfigReload, ANewUserListAppliesAtOnceAndHeldConfigurationsStayAsTheyWere) {
  write("[proxy]\nusers = { alice = \"old\" }\nstate_file = \"/var/lib/korvane/ports.json\"\n");
  LiveConfig live(std::make_shared<const Config>(*readConfigFile(path_)));
  auto held = live.load();

  write("[proxy]\nusers = { alice = \"new\", bob = \"b\" }\nstate_file = \"/var/lib/korvane/ports.json\"\n"
        "[rotation]\ncooldown_seconds = 120\n");
  // state_file is the same in both texts, so no second line about the next start may appear.
  EXPECT_EQ(reload(live, true), std::vector<std::string>{"configuration reloaded from " + path_});
  auto now = live.load();
  EXPECT_TRUE(now->allPorts.users.matches("alice", "new"));
  EXPECT_TRUE(now->allPorts.users.matches("bob", "b"));
  EXPECT_FALSE(now->allPorts.users.matches("alice", "old"));
  EXPECT_EQ(now->rotation.cooldown, std::chrono::seconds(120));
  EXPECT_TRUE(held->allPorts.users.matches("alice", "old")) << "a connection that took the old one keeps it";
}

TEST_F(ConfigReload, WhatIsReadAtStartKeepsItsRunningValueAndTheLogNamesIt) {
  write("[proxy]\nstate_file = \"/var/lib/korvane/ports.json\"\n[[adapter]]\ninterface = \"wwan0\"\nports = [10001]\n");
  LiveConfig live(std::make_shared<const Config>(*readConfigFile(path_)));

  write("[api]\nlisten = \"127.0.0.1\"\ntoken = \"t\"\n[proxy]\nstate_file = \"/tmp/elsewhere.json\"\n"
        "[[adapter]]\ninterface = \"wwan0\"\nports = [10009]\n");
  EXPECT_EQ(reload(live, true),
            (std::vector<std::string>{"configuration reloaded from " + path_,
                                      "configuration: api.listen, proxy.state_file, adapter.ports changed; the new "
                                      "values take effect at the next start"}));
  auto now = live.load();
  EXPECT_EQ(now->apiToken, "t") << "the token applies at once";
  EXPECT_EQ(now->startup.stateFile, "/var/lib/korvane/ports.json");
  // The first file had no [api] table, so the running value that is kept is the absence of an
  // address.
  EXPECT_EQ(now->startup.apiListenAddress, std::nullopt);
  ASSERT_EQ(now->startup.fixedPorts.size(), 1u);
  EXPECT_EQ(now->startup.fixedPorts[0].ports, std::vector<uint32_t>{10001});
}

TEST_F(ConfigReload, ABadFileKeepsTheRunningConfigurationAndTheLogSaysWhy) {
  write("[proxy]\nusers = { alice = \"old\" }\n");
  LiveConfig live(std::make_shared<const Config>(*readConfigFile(path_)));
  auto before = live.load();

  write("[proxy]\nusers = { alice = \"new\" }\nallow = [\"10.0.0.0/33\"]\n");
  auto lines = reload(live, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "configuration not reloaded, the running one stays: " + path_ +
                          ":3: proxy.allow[0]: \"10.0.0.0/33\" is not a network; expected a client network such as "
                          "\"192.168.1.0/24\" or \"2001:db8::/32\" (an address, optionally with a prefix length of "
                          "0-32 for IPv4 or 0-128 for IPv6)");
  // Compares pointers, so even a rebuilt configuration with equal contents would fail here.
  EXPECT_EQ(live.load(), before);

  fs::remove(path_);
  lines = reload(live, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "configuration not reloaded, the running one stays: cannot read configuration file " + path_ +
                          ": No such file or directory");
  EXPECT_EQ(live.load(), before);
}

}  // namespace
}  // namespace korvane::app
