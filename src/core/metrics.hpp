#pragma once
// Counters of the service for GET /metrics: per proxy port its traffic, connections, failed dials and
// failed logins; per modem its rotations and the age of its public address; and the process's own use.
//
// Nothing here takes a lock on the relay path. A port's counters are made once, when the port opens, and
// live as long as the process (ports are never closed); a connection keeps a reference to them and adds
// with relaxed atomic operations. A scrape reads each counter on its own, so two series of one scrape may
// be a few bytes apart, which Prometheus does not need to be otherwise.

#include "core/process_stats.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::metrics {

enum class Protocol : uint8_t { HTTP, Connect, Socks5TCP, Socks5UDP };
inline constexpr size_t kProtocols = 4;
// "http", "connect", "socks5_tcp", "socks5_udp": the value of the "protocol" label.
std::string_view protocolLabel(Protocol p);

struct PortCounters {
  std::atomic<uint64_t> bytesFromClients{0};
  std::atomic<uint64_t> bytesToClients{0};
  std::array<std::atomic<int64_t>, kProtocols> open{};
  std::array<std::atomic<uint64_t>, kProtocols> total{};
  std::atomic<uint64_t> dialFailures{0};
  std::atomic<uint64_t> authFailures{0};

  void addFromClient(uint64_t bytes) { bytesFromClients.fetch_add(bytes, std::memory_order_relaxed); }
  void addToClient(uint64_t bytes) { bytesToClients.fetch_add(bytes, std::memory_order_relaxed); }
  void countDialFailure() { dialFailures.fetch_add(1, std::memory_order_relaxed); }
  void countAuthFailure() { authFailures.fetch_add(1, std::memory_order_relaxed); }
};

// One connection of a protocol, counted as open for the guard's life and once in the total.
class OpenConnection {
 public:
  OpenConnection(PortCounters& port, Protocol protocol);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  PortCounters& port_;
  size_t protocol_;
};

// How a rotation of a modem's public address ended: "acknowledged" (the modem took the reset; the address
// was not checked), "changed", "unchanged" (the address came back the same), "failed".
enum class RotationOutcome : uint8_t { Acknowledged, Changed, Unchanged, Failed };
inline constexpr size_t kRotationOutcomes = 4;
std::string_view rotationOutcomeLabel(RotationOutcome o);

class ModemCounters {
 public:
  using Clock = std::chrono::steady_clock;

  void countRotation(RotationOutcome outcome) {
    rotations_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t rotations(RotationOutcome outcome) const {
    return rotations_[static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
  }
  // A measurement of the modem's public address; the age counts from the first one that saw this address.
  void notePublicAddress(const std::string& address, Clock::time_point now);
  // Time since the address now seen was first seen; none before any measurement.
  std::optional<Clock::duration> publicAddressAge(Clock::time_point now) const;

 private:
  std::array<std::atomic<uint64_t>, kRotationOutcomes> rotations_{};
  mutable std::mutex mu_;  // guards the two fields below; taken only on measurements and scrapes
  std::string address_;
  Clock::time_point since_{};
};

class Registry {
 public:
  // The counters of a port or of a modem (by its adapter's name), made on first use. The reference stays
  // valid for the registry's life.
  PortCounters& port(uint32_t number);
  ModemCounters& modem(const std::string& adapterName);

  // The page of GET /metrics, content type "text/plain; version=0.0.4".
  std::string render(const ProcessStats& process, ModemCounters::Clock::time_point now) const;

 private:
  mutable std::mutex mu_;  // guards the two maps, never the counters in them
  std::map<uint32_t, std::unique_ptr<PortCounters>> ports_;
  std::map<std::string, std::unique_ptr<ModemCounters>> modems_;
};

// The process's counters.
Registry& GetMetrics();

}  // namespace korvane::metrics
