/*
 * Reads a TOML configuration into a Config, or gives one error with the source, the line and the
 * problem. The file's bytes are parsed into a document, and one Reader and one Config then pass
 * through a function for each section. The Reader's checks return a value, or nothing once they
 * have recorded a problem, so a section function can simply return. Fields are written as they are
 * checked, so a failure can leave the Config half filled; parseConfig then returns the error
 * instead of it. An absent key leaves its field as it was.
 */
#include "app/config_file.hpp"

#include "core/hardware_address.hpp"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <iterator>

namespace korvane::app {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// These texts complete a message after "expected ", so they start in lower case and have no full
// stop.
constexpr std::string_view kPortNumber = "a port number from 1 to 65535";
constexpr std::string_view kNetwork =
    "a client network such as \"192.168.1.0/24\" or \"2001:db8::/32\" (an address, optionally with a prefix "
    "length of 0-32 for IPv4 or 0-128 for IPv6)";
constexpr std::string_view kNetworks = "a list of client networks such as [\"192.168.1.0/24\", \"2001:db8::/32\"]";
constexpr std::string_view kUsers = "a table of user names and passwords such as { alice = \"secret\" }";
constexpr size_t kMaxCredential = 255;  // a SOCKS5 login carries each in one length byte

// The names follow "found " in a message, so each carries its article.
std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "a list";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date and time";
    default: return "nothing";
  }
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A key TOML lets stand without quotes: letters, digits, "_" and "-".
bool isBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

// Indexes count from 0, so the second [[proxy.port]] table is reported as "proxy.port[1]".
std::string indexed(std::string_view path, size_t i) { return std::string(path) + "[" + std::to_string(i) + "]"; }

// The document itself has the empty path, so a top-level key stands without a leading dot: "api",
// then "api.listen".
std::string child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Walks the document and keeps the first problem found; later ones may only follow from it.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  bool ok() const { return !error_; }
  // Call this only when ok() is false; without a recorded problem there is nothing to dereference.
  const Error& error() const { return *error_; }

  // Builds "source:line: key: problem", for example "my.toml:12: api.listen: empty; expected ...".
  // Once a problem is kept, later calls change nothing, so callers may go on reading after a
  // failure.
  void fail(const toml::source_region& at, std::string_view key, std::string problem) {
    if (error_) return;
    error_ = Error(source_ + ":" + std::to_string(at.begin.line) + ": " + std::string(key) + ": " + problem);
  }
  void failExpecting(const toml::node& at, std::string_view key, std::string found, std::string_view expected) {
    fail(at.source(), key, found + "; expected " + std::string(expected));
  }

  // Stops at the first unknown key, so a misspelt key is an error rather than a setting silently
  // left at its default. TOML++ keeps a table sorted by key, so of two unknown keys the one
  // reported comes first in that order, not in the file.
  bool knownKeys(const toml::table& table, std::string_view path, std::initializer_list<std::string_view> known) {
    for (auto&& [key, node] : table) {
      bool isKnown = false;
      for (std::string_view k : known) isKnown = isKnown || key.str() == k;
      if (isKnown) continue;
      std::string list;
      for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      fail(key.source(), child(path, key.str()), "unknown key; expected one of " + list);
      return false;
    }
    return true;
  }

  // The pointer leads into the parsed document and is valid only as long as that document; null
  // means the problem is already recorded.
  const toml::table* table(const toml::node& node, std::string_view path, std::string_view expected) {
    if (const auto* t = node.as_table()) return t;
    failExpecting(node, path, "found " + std::string(typeName(node.type())), expected);
    return nullptr;
  }

  const toml::array* array(const toml::node& node, std::string_view path, std::string_view expected) {
    if (const auto* a = node.as_array()) return a;
    failExpecting(node, path, "found " + std::string(typeName(node.type())), expected);
    return nullptr;
  }

  // An empty string is refused like a wrong type, so a caller that gets a value can rely on at
  // least one character. A setting is left unset by omitting its key, not by writing "".
  std::optional<std::string> string(const toml::node& node, std::string_view path, std::string_view expected) {
    if (const auto* s = node.as_string()) {
      if (!s->get().empty()) return s->get();
      failExpecting(node, path, "empty", expected);
      return std::nullopt;
    }
    failExpecting(node, path, "found " + std::string(typeName(node.type())), expected);
    return std::nullopt;
  }

  // Both bounds are allowed values. The node must be a TOML integer: 5.0 or "5" is reported by its
  // type and not converted.
  std::optional<int64_t> integer(const toml::node& node, std::string_view path, int64_t min, int64_t max,
                                 std::string_view expected) {
    const auto* i = node.as_integer();
    if (!i) {
      failExpecting(node, path, "found " + std::string(typeName(node.type())), expected);
      return std::nullopt;
    }
    if (i->get() < min || i->get() > max) {
      failExpecting(node, path, std::to_string(i->get()) + " is out of range", expected);
      return std::nullopt;
    }
    return i->get();
  }

  std::optional<uint32_t> port(const toml::node& node, std::string_view path) {
    auto value = integer(node, path, 1, 65535, kPortNumber);
    if (!value) return std::nullopt;
    // The range check has already ruled out negative and large values, so the cast loses nothing.
    return static_cast<uint32_t>(*value);
  }

  // Each port number once in one list; `seen` holds the numbers met so far with their lines.
  bool uniquePort(std::map<uint32_t, int>& seen, uint32_t port, const toml::node& at, std::string_view path) {
    auto [it, fresh] = seen.emplace(port, static_cast<int>(at.source().begin.line));
    if (fresh) return true;
    failExpecting(at, path, std::to_string(port) + " is given twice (first at line " + std::to_string(it->second) + ")",
                  "each port once");
    return false;
  }

  // One bad entry rejects the whole list, so no shortened list is ever used in its place. An empty
  // list is accepted and gives an Allowlist built from no networks, which differs from an absent
  // key: the caller then never gets here.
  std::optional<Allowlist> allowlist(const toml::node& node, std::string_view path) {
    const auto* list = array(node, path, kNetworks);
    if (!list) return std::nullopt;
    std::vector<IPNetwork> networks;
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::node& item = *list->get(i);
      auto text = string(item, indexed(path, i), kNetwork);
      if (!text) return std::nullopt;
      auto network = IPNetwork::parse(*text);
      if (!network) {
        failExpecting(item, indexed(path, i), quoted(*text) + " is not a network", kNetwork);
        return std::nullopt;
      }
      networks.push_back(*network);
    }
    return Allowlist(std::move(networks));
  }

  std::optional<UserList> users(const toml::node& node, std::string_view path) {
    const auto* t = table(node, path, kUsers);
    if (!t) return std::nullopt;
    UserList users;
    for (auto&& [key, value] : *t) {
      const std::string name(key.str());
      // A name with other characters is quoted in the path, or its dots would read as nested
      // tables: the user "a.b" is reported as proxy.users."a.b".
      const std::string keyPath = child(path, isBareKey(name) ? name : quoted(name));
      // Sizes count bytes, not characters, so a name in UTF-8 reaches the limit of 255 with fewer
      // letters.
      if (name.empty() || name.size() > kMaxCredential || name.find(':') != std::string::npos) {
        fail(key.source(), keyPath, "not a user name; expected a user name of 1 to 255 bytes without a colon");
        return std::nullopt;
      }
      // An empty password is already refused by string(), which leaves only the upper limit to
      // check here.
      auto password = string(value, keyPath, "the user's password, a string of 1 to 255 bytes");
      if (!password) return std::nullopt;
      if (password->size() > kMaxCredential) {
        failExpecting(value, keyPath, "too long a password", "a password of 1 to 255 bytes");
        return std::nullopt;
      }
      users.add(name, *password);
    }
    return users;
  }

  // Zero is a valid answer and not the same as none: it comes back as an interval of 0 minutes,
  // while none means that the value was refused. The upper bound is 7 * 24 * 60 = 10080.
  std::optional<minutes> rotationInterval(const toml::node& node, std::string_view path) {
    auto value = integer(node, path, 0, 10080, "a whole number of minutes from 0 (never) to 10080 (a week)");
    if (!value) return std::nullopt;
    return minutes(*value);
  }

 private:
  std::string source_;
  std::optional<Error> error_;
};

void readAPI(Reader& r, const toml::node& node, Config& config) {
  const auto* api = r.table(node, "api", "a table of API settings");
  if (!api || !r.knownKeys(*api, "api", {"listen", "token"})) return;
  if (const auto* listen = api->get("listen")) {
    constexpr std::string_view expected = "an IPv4 or IPv6 address such as \"127.0.0.1\"";
    auto text = r.string(*listen, "api.listen", expected);
    if (!text) return;
    Address address = Address::parse(*text);
    // An empty Address is how a text that does not parse shows itself here.
    if (address.empty()) return r.failExpecting(*listen, "api.listen", quoted(*text) + " is not an address", expected);
    config.startup.apiListenAddress = address;
  }
  if (const auto* token = api->get("token")) {
    constexpr std::string_view expected = "a token of visible ASCII characters, without blanks";
    auto text = r.string(*token, "api.token", expected);
    if (!text) return;
    // It travels in a header and in a query: a blank or a control character would not survive the trip.
    for (char c : *text) {
      // The allowed characters run from "!" to "~". Bytes from 0x80 up are refused whether char is
      // signed or not: as negative values they fall below the blank, as positive ones they lie
      // above "~".
      if (c <= ' ' || c > '~') return r.failExpecting(*token, "api.token", "holds a blank or a character that is not visible ASCII", expected);
    }
    config.apiToken = *text;
  }
}

// [[proxy.port]]: one port's own lists and timer.
void readPort(Reader& r, const toml::node& node, std::string_view path, std::map<uint32_t, int>& seen, Config& config) {
  const auto* entry = r.table(node, path, "a table of one port's settings");
  if (!entry || !r.knownKeys(*entry, path, {"port", "allow", "users", "rotate_every_minutes"})) return;
  const auto* portNode = entry->get("port");
  // There is no node to point at for a key that is missing, so the message carries the line of the
  // table.
  if (!portNode) return r.fail(entry->source(), child(path, "port"), "missing; expected " + std::string(kPortNumber));
  auto port = r.port(*portNode, child(path, "port"));
  if (!port || !r.uniquePort(seen, *port, *portNode, child(path, "port"))) return;

  // The entry starts as a copy of the lists for every port, and each list given below replaces its
  // part instead of adding to it. With proxy.allow set and only users given here, the port keeps
  // the general networks and takes its own users alone.
  PortAccess access = config.allPorts;
  if (const auto* allow = entry->get("allow")) {
    auto list = r.allowlist(*allow, child(path, "allow"));
    if (!list) return;
    access.allow = std::move(*list);
  }
  if (const auto* users = entry->get("users")) {
    auto list = r.users(*users, child(path, "users"));
    if (!list) return;
    access.users = std::move(*list);
  }
  // An entry that only sets a timer gets no access record of its own. The keys are tested rather
  // than the lists, so an empty list written on purpose still counts.
  if (entry->contains("allow") || entry->contains("users")) config.ports[*port] = std::move(access);
  if (const auto* every = entry->get("rotate_every_minutes")) {
    auto interval = r.rotationInterval(*every, child(path, "rotate_every_minutes"));
    if (!interval) return;
    // A zero is stored too, but timerIntervalFor passes over it: it does not switch rotation off
    // for the modem, whose other ports, adapter entry or general timer then decide.
    config.rotation.everyByPort[*port] = *interval;
  }
}

void readProxy(Reader& r, const toml::node& node, Config& config) {
  const auto* proxy = r.table(node, "proxy", "a table of proxy port settings");
  // The name "port" here is the array of [[proxy.port]] tables, not a number.
  if (!proxy || !r.knownKeys(*proxy, "proxy", {"allow", "users", "state_file", "port"})) return;
  // The lists for every port first: a port's own entry starts from them.
  if (const auto* allow = proxy->get("allow")) {
    auto list = r.allowlist(*allow, "proxy.allow");
    if (!list) return;
    config.allPorts.allow = std::move(*list);
  }
  if (const auto* users = proxy->get("users")) {
    auto list = r.users(*users, "proxy.users");
    if (!list) return;
    config.allPorts.users = std::move(*list);
  }
  if (const auto* stateFile = proxy->get("state_file")) {
    auto path = r.string(*stateFile, "proxy.state_file", "the path of the file that keeps the port numbers");
    if (!path) return;
    config.startup.stateFile = *path;
  }
  if (const auto* ports = proxy->get("port")) {
    const auto* list = r.array(*ports, "proxy.port", "[[proxy.port]] tables, one for each port");
    if (!list) return;
    // The numbers are compared among the [[proxy.port]] entries only. The fixed ports of adapters
    // are checked in a map of their own, so one port may have both an access entry and a fixed
    // place.
    std::map<uint32_t, int> seen;
    // The loop ends at the first failure, as later entries could not change the error.
    for (size_t i = 0; i < list->size() && r.ok(); ++i) readPort(r, *list->get(i), indexed("proxy.port", i), seen, config);
  }
}

// [[adapter]]: one modem's fixed ports and timer.
void readAdapter(Reader& r, const toml::node& node, std::string_view path, std::map<uint32_t, int>& seenPorts,
                 std::vector<std::pair<AdapterMatch, int>>& seenAdapters, Config& config) {
  const auto* entry = r.table(node, path, "a table of one adapter's settings");
  if (!entry || !r.knownKeys(*entry, path, {"interface", "hardware_address", "ports", "rotate_every_minutes"})) return;
  // Both fields start empty, and string() refuses empty text, so a field that is still empty
  // further down means that its key was absent.
  AdapterMatch adapter;
  if (const auto* name = entry->get("interface")) {
    auto text = r.string(*name, child(path, "interface"), "the adapter's interface name, such as \"wwan0\"");
    if (!text) return;
    adapter.interfaceName = *text;
  }
  if (const auto* hardware = entry->get("hardware_address")) {
    constexpr std::string_view expected = "a hardware address such as \"0c:5b:8f:27:9a:64\"";
    auto text = r.string(*hardware, child(path, "hardware_address"), expected);
    if (!text) return;
    // The parsed form is kept instead of the text, because the comparison with earlier adapters
    // below works on the stored value.
    auto canonical = parseHardwareAddress(*text);
    if (!canonical)
      return r.failExpecting(*hardware, child(path, "hardware_address"), quoted(*text) + " is not one", expected);
    adapter.hardwareAddress = *canonical;
  }
  // One of the two is enough to name an adapter; with neither, the ports and the timer would
  // belong to nothing.
  if (adapter.interfaceName.empty() && adapter.hardwareAddress.empty())
    return r.fail(entry->source(), path, "names no adapter; expected interface, hardware_address or both");
  // A linear search is enough for a list written by hand, and it needs only equality of
  // AdapterMatch, not an order.
  for (const auto& [other, line] : seenAdapters) {
    if (other == adapter)
      return r.fail(entry->source(), path,
                    "names the adapter of line " + std::to_string(line) + " again; expected each adapter once");
  }
  // The adapter is noted with the line of its table, which a later duplicate quotes in its
  // message.
  seenAdapters.emplace_back(adapter, static_cast<int>(entry->source().begin.line));

  if (const auto* ports = entry->get("ports")) {
    const std::string portsPath = child(path, "ports");
    const auto* list = r.array(*ports, portsPath, "a list of port numbers, one for each address of the adapter");
    if (!list) return;
    // The ports keep the order in which they are written, and the entry joins the configuration
    // only after the whole list has passed. An empty list passes as well and leaves an entry
    // without ports.
    FixedPorts fixed{adapter, {}};
    for (size_t i = 0; i < list->size(); ++i) {
      auto port = r.port(*list->get(i), indexed(portsPath, i));
      // The map is shared by all the adapters, so a number cannot be fixed twice, neither within
      // one adapter nor across two.
      if (!port || !r.uniquePort(seenPorts, *port, *list->get(i), indexed(portsPath, i))) return;
      fixed.ports.push_back(*port);
    }
    config.startup.fixedPorts.push_back(std::move(fixed));
  }
  if (const auto* every = entry->get("rotate_every_minutes")) {
    auto interval = r.rotationInterval(*every, child(path, "rotate_every_minutes"));
    if (!interval) return;
    // The timer is stored apart from the fixed ports, so an adapter can have either one without
    // the other.
    config.rotation.everyByAdapter.emplace_back(adapter, *interval);
  }
}

void readAdapters(Reader& r, const toml::node& node, Config& config) {
  const auto* list = r.array(node, "adapter", "[[adapter]] tables, one for each adapter");
  if (!list) return;
  // Both records live as long as the loop, because duplicates must be found across entries and not
  // just inside one.
  std::map<uint32_t, int> seenPorts;
  std::vector<std::pair<AdapterMatch, int>> seenAdapters;
  for (size_t i = 0; i < list->size() && r.ok(); ++i)
    readAdapter(r, *list->get(i), indexed("adapter", i), seenPorts, seenAdapters, config);
}

void readRotation(Reader& r, const toml::node& node, Config& config) {
  const auto* rotation = r.table(node, "rotation", "a table of rotation settings");
  if (!rotation ||
      !r.knownKeys(*rotation, "rotation",
                   {"cooldown_seconds", "every_minutes", "extra_attempts", "online_wait_seconds", "dial_wait_seconds"}))
    return;
  RotationConfig& out = config.rotation;
  // Reads one optional key. An absent or refused value leaves the field untouched, and the caller
  // goes on to the next key, which is harmless because the Reader keeps the first problem.
  auto secondsKey = [&](std::string_view key, int64_t min, int64_t max, std::string_view expected, seconds& field) {
    const auto* value = rotation->get(key);
    if (!value) return;
    if (auto v = r.integer(*value, child("rotation", key), min, max, expected)) field = seconds(*v);
  };
  // The cooldown is also the shortest spacing of timed rotations: dueAt waits for the longer of
  // the two, so a timer of 5 minutes with a cooldown of 600 seconds fires after 10 minutes.
  secondsKey("cooldown_seconds", 0, 86400, "a whole number of seconds from 0 (none) to 86400 (a day)", out.cooldown);
  secondsKey("online_wait_seconds", 1, 600, "a whole number of seconds from 1 to 600", out.onlineWait);
  secondsKey("dial_wait_seconds", 0, 300, "a whole number of seconds from 0 (no wait) to 300", out.dialWait);
  // This is the general timer, the last resort after a port's and an adapter's own.
  if (const auto* every = rotation->get("every_minutes")) {
    if (auto interval = r.rotationInterval(*every, "rotation.every_minutes")) out.every = *interval;
  }
  if (const auto* attempts = rotation->get("extra_attempts")) {
    // The bound of 10 also makes the cast to int below lossless.
    if (auto v = r.integer(*attempts, "rotation.extra_attempts", 0, 10, "a whole number of resets from 0 to 10"))
      out.extraAttempts = static_cast<int>(*v);
  }
}

void readSettings(Reader& r, const toml::node& node, Config& config) {
  const auto* settings = r.table(node, "settings", "a table of the service's endpoints and modem logins");
  if (!settings || !r.knownKeys(*settings, "settings",
                                {"public_ip_echo_url", "fallback_dns", "update_info_url", "product_site",
                                 "olax_username", "olax_password"}))
    return;
  Settings& out = config.startup.settings;
  // Copies one optional string into its field; an absent or refused value leaves what the field
  // held before.
  auto text = [&](std::string_view key, std::string_view expected, std::string& field) {
    const auto* value = settings->get(key);
    if (!value) return;
    if (auto v = r.string(*value, child("settings", key), expected)) field = *v;
  };
  auto url = [&](std::string_view key, std::string& field) {
    constexpr std::string_view expected = "an http:// or https:// URL";
    text(key, expected, field);
    if (!field.empty() && !field.starts_with("https://") && !field.starts_with("http://"))
      r.failExpecting(*settings->get(key), child("settings", key), quoted(field) + " is not one", expected);
  };
  url("public_ip_echo_url", out.publicIPEchoURL);
  url("update_info_url", out.updateInfoURL);
  text("fallback_dns", "the IPv4 or IPv6 address of a DNS server", out.fallbackDNSServer);
  // The same holds here: a default for this field must be empty or an address that parses, since
  // the key is looked up for the message.
  if (!out.fallbackDNSServer.empty() && Address::parse(out.fallbackDNSServer).empty())
    r.failExpecting(*settings->get("fallback_dns"), "settings.fallback_dns",
                    quoted(out.fallbackDNSServer) + " is not an address", "the IPv4 or IPv6 address of a DNS server");
  // From here on any text that is not empty is taken as it stands.
  text("product_site", "the product site's name", out.productSite);
  text("olax_username", "the OLAX web interface's user name", out.olaxUsername);
  text("olax_password", "the OLAX web interface's password", out.olaxPassword);
}

}  // namespace

// The option beats the environment. An empty option is an explicit choice of no file and gives
// none even when the environment names one, whereas an empty environment value counts the same as
// an unset one.
std::optional<std::string> configPath(const Options& options, const char* environmentValue) {
  if (options.config) {
    if (options.config->empty()) return std::nullopt;
    return options.config;
  }
  if (environmentValue && *environmentValue) return std::string(environmentValue);
  return std::nullopt;
}

Result<Config> parseConfig(std::string_view text, const std::string& source) {
  toml::parse_result parsed = toml::parse(text, source);
  // A syntax error ends the work here with its line and the parser's own description, as there is
  // no document to walk.
  if (!parsed) {
    const auto& e = parsed.error();
    return Error(source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  // The parse result owns the document, so it has to outlive the node pointers that the section
  // functions work with.
  const toml::table& document = parsed.table();

  Reader r(source);
  Config config;
  config.source = source;
  // Top-level names are checked before any section is read, so a misspelt section is reported
  // ahead of a bad value inside a correct one. The sections then follow in a fixed order, whatever
  // their order in the file, and the first to fail keeps the others from being read.
  if (!r.knownKeys(document, "", {"api", "proxy", "adapter", "rotation", "settings"})) return r.error();
  if (const auto* api = document.get("api")) readAPI(r, *api, config);
  if (const auto* proxy = document.get("proxy"); proxy && r.ok()) readProxy(r, *proxy, config);
  if (const auto* adapters = document.get("adapter"); adapters && r.ok()) readAdapters(r, *adapters, config);
  if (const auto* rotation = document.get("rotation"); rotation && r.ok()) readRotation(r, *rotation, config);
  if (const auto* settings = document.get("settings"); settings && r.ok()) readSettings(r, *settings, config);
  // The last section has no successor to test for its failure, so this check catches it along with
  // the earlier ones.
  if (!r.ok()) return r.error();
  return config;
}

Result<Config> readConfigFile(const std::string& path) {
  // Binary mode hands the parser the bytes as they are on disk, without any translation of line
  // ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read configuration file " + path + ": " + std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file is normal and does not set the bad state; a read that breaks off
  // does, and a truncated text must not be parsed as if it were the whole file. An empty file is
  // no error: it gives a Config with its defaults and its source.
  if (in.bad()) return Error("cannot read configuration file " + path);
  return parseConfig(text, path);
}

}  // namespace korvane::app
