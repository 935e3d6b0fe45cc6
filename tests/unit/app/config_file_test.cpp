/*
 * Checks how TOML text becomes a Config and how bad text is refused. configPath chooses the file
 * from the command line option and the environment, readConfigFile reads a path, and parseConfig
 * takes the text with the name to use in messages. Both of the latter give either a Config or an
 * error with a finished text. Within a Config, accessFor and everyForAdapter lay the settings of
 * one port or adapter over the general ones, so the tests ask through them and also look at the
 * stored values.
 */
#include "app/config_file.hpp"

#include <gtest/gtest.h>

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

// For texts that must be accepted. It returns a value, so it cannot use ASSERT_TRUE, which needs a
// void function; on a refusal it records the failure with the error text and hands back a default
// Config, and the caller's checks go on without touching an empty result.
Config parsed(const std::string& text) {
  auto config = parseConfig(text, "k.toml");
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().text());
  return config.ok() ? *config : Config{};
}

// Gives the networks in their normal form, which always shows the prefix length, so the tests
// compare what was understood and not what was typed.
std::vector<std::string> texts(const Allowlist& list) {
  std::vector<std::string> out;
  for (const auto& n : list.networks()) out.push_back(n.String());
  return out;
}

TEST(ConfigFile, AnEmptyFileLeavesEveryControlOff) {
  Config config = parsed("# nothing here\n");
  // The name passed to parseConfig is kept even when the file sets nothing.
  EXPECT_EQ(config.source, "k.toml");
  EXPECT_TRUE(config.allPorts.users.empty());
  EXPECT_TRUE(config.allPorts.allow.empty());
  EXPECT_TRUE(config.ports.empty());
  EXPECT_EQ(config.apiToken, "");
  EXPECT_EQ(config.startup, StartupConfig{});
  EXPECT_EQ(config.rotation, RotationConfig{});
  // Comparing with RotationConfig{} would still pass if a default changed, so the default numbers
  // are also written out here.
  EXPECT_EQ(config.rotation.extraAttempts, 2);
  EXPECT_EQ(config.rotation.onlineWait, 60s);
  EXPECT_EQ(config.rotation.dialWait, 30s);
}

// The example shipped beside the program documents every key; it must be a file the program accepts,
// and mean what its comments say.
TEST(ConfigFile, TheShippedExampleIsAcceptedAndSetsEveryControl) {
  // The path is joined by the compiler from two adjacent literals, so the build has to define
  // KORVANE_SOURCE_DIR as a quoted string.
  auto config = readConfigFile(KORVANE_SOURCE_DIR "/korvane.example.toml");
  // Has to be an ASSERT, because everything below reaches through config.
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->startup.apiListenAddress, Address::parse("127.0.0.1"));
  EXPECT_EQ(config->apiToken, "change-me-to-a-long-random-text");
  EXPECT_EQ(texts(config->allPorts.allow), (std::vector<std::string>{"127.0.0.1/32", "192.168.1.0/24", "2001:db8:1::/48"}));
  EXPECT_TRUE(config->allPorts.users.matches("alice", "secret-1"));
  EXPECT_TRUE(config->allPorts.users.matches("bob", "secret-2"));
  EXPECT_EQ(config->startup.stateFile, "/var/lib/korvane/ports.json");

  // Port 10001 brings both an allowlist and users of its own. Each replaces the general one as a
  // whole; nothing is merged, which is why alice is refused here although she is among the
  // all-ports users.
  const PortAccess& p10001 = config->accessFor(10001);
  EXPECT_EQ(texts(p10001.allow), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(p10001.users.matches("carol", "secret-3"));
  EXPECT_FALSE(p10001.users.matches("alice", "secret-1")) << "a port's own users replace the all-ports ones";
  const PortAccess& p10002 = config->accessFor(10002);
  EXPECT_TRUE(p10002.users.empty()) << "users = {} lifts the login on that port";
  EXPECT_EQ(p10002.allow, config->allPorts.allow) << "a list the port leaves out is the all-ports one";
  // A port without a table of its own gets the general access unchanged.
  EXPECT_EQ(config->accessFor(10003), config->allPorts);

  // The size is asserted first because the next lines index the vector.
  ASSERT_EQ(config->startup.fixedPorts.size(), 2u);
  EXPECT_EQ(config->startup.fixedPorts[0], (FixedPorts{AdapterMatch{"wwan0", "0c:5b:8f:27:9a:64"}, {10001, 20001}}));
  // An adapter may be named by its hardware address alone, in which case the interface name stays
  // empty.
  EXPECT_EQ(config->startup.fixedPorts[1], (FixedPorts{AdapterMatch{"", "0c:5b:8f:27:9a:65"}, {10002}}));

  const RotationConfig& rotation = config->rotation;
  EXPECT_EQ(rotation.cooldown, 0s);
  EXPECT_EQ(rotation.every, 0min);
  EXPECT_EQ(rotation.extraAttempts, 2);
  EXPECT_EQ(rotation.onlineWait, 60s);
  EXPECT_EQ(rotation.dialWait, 30s);
  // Only a port that sets its own interval is in this map, so 10002 is absent although it has a
  // table.
  EXPECT_EQ(rotation.everyByPort, (std::map<uint32_t, std::chrono::minutes>{{10001, 30min}}));
  // The adapter's own interval of 60 minutes is used, while the general one in this file is 0.
  EXPECT_EQ(rotation.everyForAdapter("wwan0", "0c:5b:8f:27:9a:64"), 60min);
  EXPECT_EQ(rotation.everyForAdapter("wwan1", "0c:5b:8f:27:9a:65"), 0min);

  const Settings& s = config->startup.settings;
  EXPECT_EQ(s.publicIPEchoURL, "https://api.ipify.org");
  EXPECT_EQ(s.fallbackDNSServer, "8.8.8.8");
  EXPECT_EQ(s.updateInfoURL, "https://korvane.com/proxy-server-download/params.json");
  EXPECT_EQ(s.productSite, "korvane.com");
  EXPECT_EQ(s.olaxUsername, "admin");
  EXPECT_EQ(s.olaxPassword, "admin");
}

TEST(ConfigFile, ValuesAreReadInTheirOwnUnitsAndForms) {
  // Mixes short and unusual spellings of valid values: an address with host bits set, one without
  // a prefix length, a quoted user name with blanks, a password with colons, and a hardware
  // address in capitals with hyphens.
  Config config = parsed(R"(
[proxy]
allow = ["10.1.2.3/8", "::1"]
[proxy.users]
"name with blanks" = "p:a:s:s"
[[proxy.port]]
port = 20001
allow = []
[[adapter]]
hardware_address = "0C-5B-8F-27-9A-64"
rotate_every_minutes = 15
[rotation]
cooldown_seconds = 300
every_minutes = 120
extra_attempts = 0
online_wait_seconds = 1
dial_wait_seconds = 0
)");
  EXPECT_EQ(texts(config.allPorts.allow), (std::vector<std::string>{"10.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(config.allPorts.users.matches("name with blanks", "p:a:s:s"));
  EXPECT_TRUE(config.accessFor(20001).allow.empty()) << "allow = [] lifts the allowlist on that port";
  // Lifting the allowlist on a port leaves its login alone: each of the two falls back to the
  // general setting by itself.
  EXPECT_EQ(config.accessFor(20001).users, config.allPorts.users);
  // An adapter table without ports, here one that only sets a timer, adds nothing to the fixed
  // ports.
  EXPECT_TRUE(config.startup.fixedPorts.empty());
  // The file gives no interface name, so the hardware address alone decides and any name such as
  // usb9 will do. Capitals and hyphens do not matter for the match, and the adapter's 15 minutes
  // win over the general 120.
  EXPECT_EQ(config.rotation.everyForAdapter("usb9", "0c:5b:8f:27:9a:64"), 15min);
  EXPECT_EQ(config.rotation.cooldown, 300s);
  EXPECT_EQ(config.rotation.every, 120min);
  EXPECT_EQ(config.rotation.extraAttempts, 0);
  EXPECT_EQ(config.rotation.onlineWait, 1s);
  // Zero is a value in its own right here and must not be taken for a key left out, which would
  // give the default of 30 seconds.
  EXPECT_EQ(config.rotation.dialWait, 0s);
}

// Every refusal names the file's line, the key and what the key takes.
TEST(ConfigFile, BadFilesAreRefusedWithTheLineTheKeyAndWhatIsExpected) {
  struct Case {
    // Printed when a row fails; it takes no part in the parsing.
    const char* what;
    const char* text;
    // Compared in full: file name and line, path of the key, what was found, what is expected.
    // Indexes in the path count from 0, so proxy.port[1] is the second such table, and a key that
    // TOML needs quoted is quoted here too. Duplicates are reported at the later place with the
    // line of the first, and a fixed port must be unique across all adapters, not just within one
    // list. Several rows sit one step past a limit: 11 resets where 10 is the most, or 10081
    // minutes where a week has 7 * 24 * 60 = 10080.
    const char* message;
  } cases[] = {
      {"unknown table", "[api]\ntoken = \"t\"\n[proxi]\n",
       "k.toml:3: proxi: unknown key; expected one of api, proxy, adapter, rotation, settings"},
      {"unknown key", "[proxy]\nallow = []\nalow = [\"10.0.0.0/8\"]\n",
       "k.toml:3: proxy.alow: unknown key; expected one of allow, users, state_file, port"},
      {"unknown key in a port", "[[proxy.port]]\nport = 10001\n[[proxy.port]]\nport = 10002\nuser = { a = \"b\" }\n",
       "k.toml:5: proxy.port[1].user: unknown key; expected one of port, allow, users, rotate_every_minutes"},
      {"unknown rotation key", "[rotation]\ncooldown = 5\n",
       "k.toml:2: rotation.cooldown: unknown key; expected one of cooldown_seconds, every_minutes, extra_attempts, "
       "online_wait_seconds, dial_wait_seconds"},
      {"table of the wrong type", "api = 5\n", "k.toml:1: api: found an integer; expected a table of API settings"},
      {"token of the wrong type", "[api]\ntoken = 5\n",
       "k.toml:2: api.token: found an integer; expected a token of visible ASCII characters, without blanks"},
      {"allowlist of the wrong type", "[proxy]\nallow = \"10.0.0.0/8\"\n",
       "k.toml:2: proxy.allow: found a string; expected a list of client networks such as [\"192.168.1.0/24\", "
       "\"2001:db8::/32\"]"},
      {"users of the wrong type", "[proxy]\nusers = [\"alice\"]\n",
       "k.toml:2: proxy.users: found a list; expected a table of user names and passwords such as { alice = "
       "\"secret\" }"},
      {"password of the wrong type", "[proxy]\nusers = { alice = 1234 }\n",
       "k.toml:2: proxy.users.alice: found an integer; expected the user's password, a string of 1 to 255 bytes"},
      {"port of the wrong type", "[[proxy.port]]\nport = \"10001\"\n",
       "k.toml:2: proxy.port[0].port: found a string; expected a port number from 1 to 65535"},
      {"seconds of the wrong type", "[rotation]\ncooldown_seconds = 1.5\n",
       "k.toml:2: rotation.cooldown_seconds: found a floating-point number; expected a whole number of seconds from 0 "
       "(none) to 86400 (a day)"},
      {"ports as a table", "[proxy.port]\nport = 10001\n",
       "k.toml:1: proxy.port: found a table; expected [[proxy.port]] tables, one for each port"},
      {"bad CIDR", "[proxy]\nallow = [\"10.0.0.0/8\",\n  \"10.0.0.0/33\"]\n",
       "k.toml:3: proxy.allow[1]: \"10.0.0.0/33\" is not a network; expected a client network such as "
       "\"192.168.1.0/24\" or \"2001:db8::/32\" (an address, optionally with a prefix length of 0-32 for IPv4 or "
       "0-128 for IPv6)"},
      {"bad CIDR in a port", "[[proxy.port]]\nport = 10001\nallow = [\"fe80::1%eth0/64\"]\n",
       "k.toml:3: proxy.port[0].allow[0]: \"fe80::1%eth0/64\" is not a network; expected a client network such as "
       "\"192.168.1.0/24\" or \"2001:db8::/32\" (an address, optionally with a prefix length of 0-32 for IPv4 or "
       "0-128 for IPv6)"},
      {"network of the wrong type", "[proxy]\nallow = [10]\n",
       "k.toml:2: proxy.allow[0]: found an integer; expected a client network such as \"192.168.1.0/24\" or "
       "\"2001:db8::/32\" (an address, optionally with a prefix length of 0-32 for IPv4 or 0-128 for IPv6)"},
      {"port out of range", "[[proxy.port]]\nport = 70000\n",
       "k.toml:2: proxy.port[0].port: 70000 is out of range; expected a port number from 1 to 65535"},
      {"port zero", "[[proxy.port]]\nport = 0\n",
       "k.toml:2: proxy.port[0].port: 0 is out of range; expected a port number from 1 to 65535"},
      {"fixed port out of range", "[[adapter]]\ninterface = \"wwan0\"\nports = [10001, -5]\n",
       "k.toml:3: adapter[0].ports[1]: -5 is out of range; expected a port number from 1 to 65535"},
      {"duplicate port", "[[proxy.port]]\nport = 10001\n\n[[proxy.port]]\nport = 10001\n",
       "k.toml:5: proxy.port[1].port: 10001 is given twice (first at line 2); expected each port once"},
      {"duplicate fixed port", "[[adapter]]\ninterface = \"a\"\nports = [10001]\n[[adapter]]\ninterface = \"b\"\n"
                               "ports = [10002, 10001]\n",
       "k.toml:6: adapter[1].ports[1]: 10001 is given twice (first at line 3); expected each port once"},
      {"port without a number", "[[proxy.port]]\nallow = []\n",
       "k.toml:1: proxy.port[0].port: missing; expected a port number from 1 to 65535"},
      {"adapter named by nothing", "[[adapter]]\nports = [10001]\n",
       "k.toml:1: adapter[0]: names no adapter; expected interface, hardware_address or both"},
      {"adapter named twice", "[[adapter]]\ninterface = \"wwan0\"\n[[adapter]]\ninterface = \"wwan0\"\n",
       "k.toml:3: adapter[1]: names the adapter of line 1 again; expected each adapter once"},
      {"unknown adapter key", "[[adapter]]\nhardware_address = \"0c:5b:8f:27:9a\"\nhardware_address2 = 1\n",
       "k.toml:3: adapter[0].hardware_address2: unknown key; expected one of interface, hardware_address, ports, "
       "rotate_every_minutes"},
      {"hardware address that is none", "[[adapter]]\nhardware_address = \"0c:5b:8f:27:9a:6g\"\n",
       "k.toml:2: adapter[0].hardware_address: \"0c:5b:8f:27:9a:6g\" is not one; expected a hardware address such as "
       "\"0c:5b:8f:27:9a:64\""},
      {"user name with a colon", "[proxy.users]\n\"al:ice\" = \"secret\"\n",
       "k.toml:2: proxy.users.\"al:ice\": not a user name; expected a user name of 1 to 255 bytes without a colon"},
      {"empty password", "[proxy]\nusers = { alice = \"\" }\n",
       "k.toml:2: proxy.users.alice: empty; expected the user's password, a string of 1 to 255 bytes"},
      {"password too long", "[proxy]\nusers = { alice = \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" }\n",
       "k.toml:2: proxy.users.alice: too long a password; expected a password of 1 to 255 bytes"},
      {"listen that is no address", "[api]\nlisten = \"localhost\"\n",
       "k.toml:2: api.listen: \"localhost\" is not an address; expected an IPv4 or IPv6 address such as "
       "\"127.0.0.1\""},
      {"token with a blank", "[api]\ntoken = \"two words\"\n",
       "k.toml:2: api.token: holds a blank or a character that is not visible ASCII; expected a token of visible "
       "ASCII characters, without blanks"},
      {"empty state file", "[proxy]\nstate_file = \"\"\n",
       "k.toml:2: proxy.state_file: empty; expected the path of the file that keeps the port numbers"},
      {"attempts out of range", "[rotation]\nextra_attempts = 11\n",
       "k.toml:2: rotation.extra_attempts: 11 is out of range; expected a whole number of resets from 0 to 10"},
      {"timer out of range", "[[proxy.port]]\nport = 10001\nrotate_every_minutes = 10081\n",
       "k.toml:3: proxy.port[0].rotate_every_minutes: 10081 is out of range; expected a whole number of minutes from "
       "0 (never) to 10080 (a week)"},
      {"URL that is none", "[settings]\npublic_ip_echo_url = \"api.ipify.org\"\n",
       "k.toml:2: settings.public_ip_echo_url: \"api.ipify.org\" is not one; expected an http:// or https:// URL"},
      {"DNS server that is no address", "[settings]\nfallback_dns = \"dns.google\"\n",
       "k.toml:2: settings.fallback_dns: \"dns.google\" is not an address; expected the IPv4 or IPv6 address of a "
       "DNS server"},
  };
  for (const auto& c : cases) {
    auto config = parseConfig(c.text, "k.toml");
    // An accepted text has no error to read, so the loop ends here; a mere difference in wording
    // below lets the remaining rows run.
    ASSERT_FALSE(config.ok()) << c.what;
    EXPECT_EQ(config.error().text(), c.message) << c.what;
  }
}

TEST(ConfigFile, TextThatIsNoTOMLIsRefusedWithItsLine) {
  struct Case {
    const char* text;
    const char* start;
  } cases[] = {
      {"[proxy]\nallow = [\"10.0.0.0/8\"\n[api]\n", "k.toml:3: "},
      {"[api]\ntoken = \"a\"\ntoken = \"b\"\n", "k.toml:3: "},
      {"[api]\n\ntoken = unquoted\n", "k.toml:3: "},
      {"[proxy]\nallow = [\"10.0.0.0/8\"", "k.toml:2: "},
  };
  for (const auto& c : cases) {
    auto config = parseConfig(c.text, "k.toml");
    ASSERT_FALSE(config.ok()) << c.text;
    // Only the file and line are compared; the wording after them is left open.
    EXPECT_TRUE(config.error().text().starts_with(c.start)) << c.text << " -> " << config.error();
  }
}

TEST(ConfigFile, AFileThatCannotBeReadSaysWhy) {
  auto config = readConfigFile("/nonexistent/korvane.toml");
  ASSERT_FALSE(config.ok());
  // No line number appears, because no text was read. The reason at the end is the system's own
  // text for a missing file.
  EXPECT_EQ(config.error().text(), "cannot read configuration file /nonexistent/korvane.toml: No such file or directory");
}

// An unset option leaves the choice to the environment, while an option set to an empty text means
// no file at all, even if the environment names one. The option therefore has to stay an optional:
// folding empty and unset together would lose the way to switch the environment's file off.
TEST(ConfigFile, TheOptionNamesTheFileElseTheEnvironmentDoes) {
  Options none, given, cleared;
  given.config = "/etc/korvane/a.toml";
  cleared.config = "";
  // A null pointer is what getenv returns for a variable that is not set; a variable set to an
  // empty text is treated the same way.
  EXPECT_EQ(configPath(none, nullptr), std::nullopt);
  EXPECT_EQ(configPath(none, ""), std::nullopt);
  EXPECT_EQ(configPath(none, "/etc/korvane/b.toml"), "/etc/korvane/b.toml");
  EXPECT_EQ(configPath(given, "/etc/korvane/b.toml"), "/etc/korvane/a.toml");
  EXPECT_EQ(configPath(cleared, "/etc/korvane/b.toml"), std::nullopt);
}

}  // namespace
}  // namespace korvane::app
