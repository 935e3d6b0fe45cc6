/*
 * Picks the number of a proxy port and keeps the picks as JSON text, so that a later run can
 * repeat them. The records read by loadPortState seed a PortAssignments; portFor answers from the
 * configured numbers, the records or the first free number, in that order, and edits the records
 * as it goes. Its owner then asks takeChanged and, when that is true, hands records() to
 * savePortState. Decoding is all or nothing: one bad record refuses the whole file.
 */
#include "proxy/port_state.hpp"

#include "core/atomic_file.hpp"
#include "core/hardware_address.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace korvane::proxy {
namespace {

namespace json = boost::json;

constexpr int kStateVersion = 1;
constexpr uint32_t kFirstIPv4Port = 10001, kLastIPv4Port = 19999;
constexpr uint32_t kFirstIPv6Port = 20001, kLastIPv6Port = 29999;

bool sameKey(const PortRecord& r, const AdapterIdentity& adapter, int32_t index) {
  return r.interfaceName == adapter.interfaceName && r.hardwareAddress == adapter.hardwareAddress && r.index == index;
}

// "20261215T035436Z": when the damaged file was set aside, in UTC, so names never repeat across zones.
std::string utcStamp() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  char buf[32];
  // The text ends up in a file name, so it has no colons, which Windows refuses there.
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buf;
}

// Numbers must be JSON integers: 10001.0 parses as a double and is refused. A missing hardware
// address counts as an empty one.
Result<PortRecord> decodeRecord(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return Error("a port record is not an object");
  const json::value* name = o->if_contains("interface");
  const json::value* hardware = o->if_contains("hardware_address");
  const json::value* index = o->if_contains("index");
  const json::value* port = o->if_contains("port");
  if (!name || !name->is_string() || name->as_string().empty()) return Error("a port record has no interface name");
  PortRecord r;
  r.interfaceName = name->as_string();
  if (hardware) {
    if (!hardware->is_string()) return Error("a hardware address is not a text");
    if (!hardware->as_string().empty()) {
      // Records are matched by plain string equality, so the address is kept in the form
      // parseHardwareAddress returns, not as the file spells it.
      auto canonical = parseHardwareAddress(hardware->as_string());
      if (!canonical) return Error("a hardware address is not one: " + std::string(hardware->as_string()));
      r.hardwareAddress = *canonical;
    }
  }
  if (!index || !index->is_int64() || index->as_int64() < 0 || index->as_int64() > INT32_MAX)
    return Error("a port record has no address index");
  r.index = static_cast<int32_t>(index->as_int64());
  if (!port || !port->is_int64() || port->as_int64() < 1 || port->as_int64() > 65535)
    return Error("a port record has no port number from 1 to 65535");
  r.port = static_cast<uint32_t>(port->as_int64());
  return r;
}

}  // namespace

// The size is taken from records_, which is declared before claimed_ and so already filled; the
// parameter has been moved from by then.
PortAssignments::PortAssignments(std::vector<PortRecord> records, std::vector<FixedPorts> fixed)
    : records_(std::move(records)), fixed_(std::move(fixed)), claimed_(records_.size(), false) {}

std::optional<uint32_t> PortAssignments::fixedPort(const AdapterIdentity& adapter, int32_t index) const {
  for (const FixedPorts& f : fixed_) {
    if (!f.adapter.matches(adapter.interfaceName, adapter.hardwareAddress)) continue;
    // A matching entry with too few ports does not end the search. With ports 15000 and 15001,
    // index 1 gives 15001, while index 2 goes on to the next matching entry.
    if (index >= 0 && static_cast<size_t>(index) < f.ports.size()) return f.ports[static_cast<size_t>(index)];
  }
  return std::nullopt;
}

bool PortAssignments::isFixed(uint32_t port) const {
  return std::any_of(fixed_.begin(), fixed_.end(), [&](const FixedPorts& f) {
    return std::find(f.ports.begin(), f.ports.end(), port) != f.ports.end();
  });
}

bool PortAssignments::taken(uint32_t port) const {
  return isFixed(port) || std::any_of(records_.begin(), records_.end(), [&](const PortRecord& r) { return r.port == port; });
}

std::optional<size_t> PortAssignments::recorded(const AdapterIdentity& adapter, int32_t index,
                                                const std::vector<AdapterIdentity>& present) const {
  // An exact match anywhere in the list wins before a renamed adapter is considered. It needs no
  // claim check: asking again for the same address gives the same number.
  for (size_t i = 0; i < records_.size(); ++i) {
    if (sameKey(records_[i], adapter, index)) return i;
  }
  if (adapter.hardwareAddress.empty()) return std::nullopt;

  std::set<std::string> namesWithAddress;
  std::optional<size_t> candidate;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].hardwareAddress != adapter.hardwareAddress) continue;
    // Names are gathered over all indexes of the address, not just the wanted one: if eth0 and
    // eth1 are both recorded with it, the set holds two names and no record is taken over.
    namesWithAddress.insert(records_[i].interfaceName);
    if (records_[i].index == index) candidate = i;
  }
  if (!candidate || namesWithAddress.size() != 1 || claimed_[*candidate]) return std::nullopt;
  const AdapterIdentity owner{records_[*candidate].interfaceName, records_[*candidate].hardwareAddress};
  if (std::find(present.begin(), present.end(), owner) != present.end()) return std::nullopt;
  return candidate;
}

uint32_t PortAssignments::assign(size_t record, const AdapterIdentity& adapter, uint32_t port) {
  PortRecord updated{adapter.interfaceName, adapter.hardwareAddress, records_[record].index, port};
  // The record keeps its index but takes the adapter's present name. An unchanged record leaves
  // changed_ alone, so reopening a port under its old number asks for no save.
  if (records_[record] != updated) {
    records_[record] = std::move(updated);
    changed_ = true;
  }
  claimed_[record] = true;
  return port;
}

uint32_t PortAssignments::portFor(const AdapterIdentity& adapter, int32_t index, bool isIPv6,
                                  const std::vector<AdapterIdentity>& present) {
  // records_ and claimed_ run in parallel, so every erase and push_back in this method is done on
  // both. Entries after i move down by one.
  auto drop = [&](size_t i) {
    records_.erase(records_.begin() + static_cast<ptrdiff_t>(i));
    claimed_.erase(claimed_.begin() + static_cast<ptrdiff_t>(i));
    changed_ = true;
  };

  if (auto fixed = fixedPort(adapter, index)) {
    // Other holders of the number go first, which keeps numbers unique among the records. Walking
    // backwards lets drop erase at i without shifting an entry still to be visited. The adapter's
    // own record is looked up only afterwards, as its position may have moved.
    for (size_t i = records_.size(); i-- > 0;) {
      if (records_[i].port == *fixed && !sameKey(records_[i], adapter, index)) drop(i);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
      if (sameKey(records_[i], adapter, index)) return assign(i, adapter, *fixed);
    }
    records_.push_back(PortRecord{adapter.interfaceName, adapter.hardwareAddress, index, *fixed});
    claimed_.push_back(true);
    changed_ = true;
    return *fixed;
  }

  if (auto i = recorded(adapter, index, present)) {
    // A number the configuration now fixes for another adapter is that adapter's.
    if (!isFixed(records_[*i].port)) return assign(*i, adapter, records_[*i].port);
    // The old record must go before the search below adds a new one for the same key.
    drop(*i);
  }

  const uint32_t first = isIPv6 ? kFirstIPv6Port : kFirstIPv4Port;
  const uint32_t last = isIPv6 ? kLastIPv6Port : kLastIPv4Port;
  // With 10001 and 10003 recorded and 10002 fixed, the next new IPv4 number is 10004. Both ends of
  // the range can be handed out.
  for (uint32_t port = first; port <= last; ++port) {
    if (taken(port)) continue;
    records_.push_back(PortRecord{adapter.interfaceName, adapter.hardwareAddress, index, port});
    claimed_.push_back(true);
    changed_ = true;
    return port;
  }
  return 0;
}

// Reads and clears in one step, so a caller that gets true has to save.
bool PortAssignments::takeChanged() { return std::exchange(changed_, false); }

std::string encodePortState(const std::vector<PortRecord>& records) {
  // One record a line: the file is small and an operator may read it.
  std::string out = "{\n  \"version\": " + std::to_string(kStateVersion) + ",\n  \"ports\": [";
  for (size_t i = 0; i < records.size(); ++i) {
    const PortRecord& r = records[i];
    json::object o;
    o["interface"] = r.interfaceName;
    o["hardware_address"] = r.hardwareAddress;
    o["index"] = r.index;
    o["port"] = r.port;
    out += (i == 0 ? "\n    " : ",\n    ") + json::serialize(o);
  }
  out += records.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

Result<std::vector<PortRecord>> decodePortState(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return Error("not JSON: " + ec.message());
  const json::object* o = doc.if_object();
  if (!o) return Error("not a JSON object");
  const json::value* version = o->if_contains("version");
  if (!version || !version->is_int64() || version->as_int64() != kStateVersion)
    return Error("not version " + std::to_string(kStateVersion));
  const json::value* ports = o->if_contains("ports");
  if (!ports || !ports->is_array()) return Error("no list of ports");

  std::vector<PortRecord> records;
  std::set<uint32_t> numbers;
  for (const json::value& v : ports->as_array()) {
    auto record = decodeRecord(v);
    if (!record) return record.error();
    if (!numbers.insert(record->port).second) return Error("port " + std::to_string(record->port) + " is recorded twice");
    // An exact lookup stops at the first match, so a second record of the same key would hide
    // behind it and keep its number from others.
    for (const PortRecord& r : records) {
      if (sameKey(r, {record->interfaceName, record->hardwareAddress}, record->index))
        return Error("address " + std::to_string(r.index) + " of " + r.interfaceName + " is recorded twice");
    }
    records.push_back(std::move(*record));
  }
  return records;
}

LoadedPortState loadPortState(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A missing file is an ordinary first start. When exists itself fails, ec is set and the read
  // below decides instead.
  if (!fs::exists(path, ec) && !ec) return {};

  std::string why;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Inserting the buffer of an empty file sets the fail bit, so an empty state file counts as
  // unreadable too.
  if (!in || !(text << in.rdbuf())) {
    why = "cannot be read";
  } else {
    auto records = decodePortState(text.str());
    if (records) return {std::move(*records), ""};
    why = records.error().text();
  }
  // Windows normally refuses to rename a file that is still open, so the stream is closed first.
  in.close();

  const std::string aside = path + ".damaged-" + utcStamp();
  fs::rename(path, aside, ec);
  std::string problem = "state file " + path + " is damaged (" + why + ")";
  problem += ec ? " and could not be set aside: " + ec.message() : "; set aside as " + aside;
  return {{}, problem + "; ports are numbered afresh"};
}

Status savePortState(const std::string& path, const std::vector<PortRecord>& records) {
  return writeFileAtomically(path, encodePortState(records));
}

}  // namespace korvane::proxy
