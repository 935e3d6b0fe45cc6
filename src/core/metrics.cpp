/*
 * Keeps the live counters and turns them into the metrics page. Connection code obtains a
 * PortCounters from the registry and updates it through atomics, with OpenConnection pairing each
 * increment of the open count with a decrement. Modem code reports rotations and measured
 * addresses to a ModemCounters. A scrape calls render, which walks both maps under the registry's
 * lock and feeds PrometheusText one family after another.
 */
#include "core/metrics.hpp"

#include "core/prometheus_text.hpp"

namespace korvane::metrics {
namespace {

// Indexed by the enumerator's numeric value, so the order must follow Protocol: Connect is 1 and
// yields "connect". A new enumerator needs a label here and a larger kProtocols.
constexpr std::array<std::string_view, kProtocols> kProtocolLabels{"http", "connect", "socks5_tcp", "socks5_udp"};
// Same rule as above, with the order of RotationOutcome.
constexpr std::array<std::string_view, kRotationOutcomes> kOutcomeLabels{"acknowledged", "changed", "unchanged",
                                                                         "failed"};

// Relaxed order is enough because no other memory is published through a counter.
uint64_t read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view protocolLabel(Protocol p) { return kProtocolLabels[static_cast<size_t>(p)]; }

std::string_view rotationOutcomeLabel(RotationOutcome o) { return kOutcomeLabels[static_cast<size_t>(o)]; }

// The guard holds a reference, so the counters must outlive it. It can't be copied, which keeps
// one decrement for each increment.
OpenConnection::OpenConnection(PortCounters& port, Protocol protocol)
    : port_(port), protocol_(static_cast<size_t>(protocol)) {
  port_.open[protocol_].fetch_add(1, std::memory_order_relaxed);
  port_.total[protocol_].fetch_add(1, std::memory_order_relaxed);
}

// Only the open count drops; the total keeps the connection.
OpenConnection::~OpenConnection() { port_.open[protocol_].fetch_sub(1, std::memory_order_relaxed); }

// A repeated address leaves since_ alone, so the age keeps growing. With address A noted at 10 s
// and 40 s and B at 50 s, the age at 45 s is 35 s and at 60 s is 10 s.
void ModemCounters::notePublicAddress(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The second test matters for the first measurement: address_ starts empty, so an empty address
  // would otherwise look unchanged and never start the clock.
  if (address == address_ && since_ != Clock::time_point{}) return;
  address_ = address;
  since_ = now;
}

std::optional<ModemCounters::Clock::duration> ModemCounters::publicAddressAge(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  // The default time point stands for "nothing measured yet".
  if (since_ == Clock::time_point{}) return std::nullopt;
  return now - since_;
}

// The lock covers finding and creating the entry; callers then use the returned counters without
// it. A null slot means operator[] has just inserted the key.
PortCounters& Registry::port(uint32_t number) {
  std::lock_guard lock(mu_);
  auto& slot = ports_[number];
  if (!slot) slot = std::make_unique<PortCounters>();
  return *slot;
}

ModemCounters& Registry::modem(const std::string& adapterName) {
  std::lock_guard lock(mu_);
  auto& slot = modems_[adapterName];
  if (!slot) slot = std::make_unique<ModemCounters>();
  return *slot;
}

// The registry's lock is held for the whole page, so port() and modem() wait meanwhile, but
// updates to counters already handed out don't. publicAddressAge takes a modem's own lock inside
// this one; code holding a modem's lock must therefore never call into the registry.
std::string Registry::render(const ProcessStats& process, ModemCounters::Clock::time_point now) const {
  using Type = PrometheusText::Type;
  PrometheusText out;
  std::lock_guard lock(mu_);

  // One family at a time over every port, as the format wants a family's samples together.
  auto perPort = [&](std::string_view name, std::string_view help, Type type, auto value) {
    out.family(name, help, type);
    for (const auto& [number, counters] : ports_) out.sample({{"port", std::to_string(number)}}, value(*counters));
  };
  auto perPortAndProtocol = [&](std::string_view name, std::string_view help, Type type, auto value) {
    out.family(name, help, type);
    for (const auto& [number, counters] : ports_) {
      // Protocols still at zero are written too, so a port shows all its series from its first
      // scrape.
      for (size_t p = 0; p < kProtocols; ++p)
        out.sample({{"port", std::to_string(number)}, {"protocol", std::string(kProtocolLabels[p])}}, value(*counters, p));
    }
  };

  perPort("korvane_port_bytes_in_total", "Bytes received from the clients of the proxy port.", Type::Counter,
          [](const PortCounters& c) { return read(c.bytesFromClients); });
  perPort("korvane_port_bytes_out_total", "Bytes sent to the clients of the proxy port.", Type::Counter,
          [](const PortCounters& c) { return read(c.bytesToClients); });
  // Loaded directly because the open counts are signed, which read() does not accept.
  perPortAndProtocol("korvane_port_connections_open", "Client connections the proxy port serves now.", Type::Gauge,
                     [](const PortCounters& c, size_t p) { return c.open[p].load(std::memory_order_relaxed); });
  perPortAndProtocol("korvane_port_connections_total", "Client connections the proxy port has served.",
                     Type::Counter, [](const PortCounters& c, size_t p) { return read(c.total[p]); });
  perPort("korvane_port_dial_failures_total", "Outbound connections of the proxy port that could not be opened.",
          Type::Counter, [](const PortCounters& c) { return read(c.dialFailures); });
  perPort("korvane_port_auth_failures_total", "Failed logins at the proxy port.", Type::Counter,
          [](const PortCounters& c) { return read(c.authFailures); });

  out.family("korvane_modem_rotations_total", "Rotations of the modem's public address, by how they ended.",
             Type::Counter);
  for (const auto& [name, counters] : modems_) {
    for (size_t o = 0; o < kRotationOutcomes; ++o)
      out.sample({{"adapter", name}, {"outcome", std::string(kOutcomeLabels[o])}},
                 counters->rotations(static_cast<RotationOutcome>(o)));
  }
  out.family("korvane_modem_public_address_age_seconds", "Time since the modem's public address was first seen.",
             Type::Gauge);
  for (const auto& [name, counters] : modems_) {
    // A modem without a measurement gets no sample, since an age of 0 would claim an address had
    // just appeared.
    if (auto age = counters->publicAddressAge(now)) out.sample({{"adapter", name}}, seconds(*age));
  }

  // A figure the system did not supply drops its whole family, header lines included, instead of
  // showing 0.
  if (process.openDescriptors) {
    out.family("process_open_fds", "Open file descriptors.", Type::Gauge);
    out.sample({}, *process.openDescriptors);
  }
  if (process.maxDescriptors) {
    out.family("process_max_fds", "Limit of open file descriptors.", Type::Gauge);
    out.sample({}, *process.maxDescriptors);
  }
  if (process.residentBytes) {
    out.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
    out.sample({}, *process.residentBytes);
  }
  out.family("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.", Type::Gauge);
  out.sample({}, std::chrono::duration<double>(process.started.time_since_epoch()).count());
  out.family("korvane_uptime_seconds", "Time since the service started.", Type::Gauge);
  // Uptime comes from the steady clock, so setting the system clock does not bend it.
  out.sample({}, seconds(process.uptime));
  return out.text();
}

Registry& GetMetrics() {
  // Never destroyed: connections still open when the event loop is torn down at exit hold counters of it.
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace korvane::metrics
