/*
 * Checks the metrics page from its text writer up to the counters behind it. Ports and modems are
 * looked up by name in a registry, counted on through the references it returns, and rendered
 * together with process figures handed in by the caller. Connections are counted by the lifetime
 * of a scoped object, so where that object dies decides what the page shows. Time is passed in as
 * a value, which lets the address ages be exact without any waiting.
 */
#include "core/metrics.hpp"
#include "core/prometheus_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace korvane::metrics {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so "process_open_fds 120" would not pass for "process_open_fds 12".
bool has(const std::string& text, const std::string& line) {
  auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Fixed figures, so that the page can be compared exactly; 5 << 20 bytes appears there as 5242880.
ProcessStats someProcess() {
  return ProcessStats{.openDescriptors = 12,
                      .maxDescriptors = 1048576,
                      .residentBytes = 5 << 20,
                      .started = std::chrono::system_clock::time_point(1765771200s),
                      .uptime = 90s};
}

TEST(PrometheusText, WritesHelpAndTypeThenSamplesWithEscapedLabels) {
  PrometheusText out;
  out.family("korvane_x_total", "Bytes \\ seen\nby the port.", PrometheusText::Type::Counter);
  // The largest 64-bit value shows that integers are not written by way of a double, which would
  // round it to 18446744073709551616.
  out.sample({{"port", "10001"}}, uint64_t{18446744073709551615u});
  out.sample({{"adapter", "Mobile \"LTE\" \\ 2\n"}}, uint64_t{0});
  out.family("korvane_y", "A gauge.", PrometheusText::Type::Gauge);
  out.sample({}, -3.5);
  out.sample({}, int64_t{-2});
  // Division by zero gives infinity in IEEE arithmetic, which the text format spells +Inf.
  out.sample({}, 1.0 / 0.0);
  EXPECT_EQ(out.text(),
            "# HELP korvane_x_total Bytes \\\\ seen\\nby the port.\n"
            "# TYPE korvane_x_total counter\n"
            "korvane_x_total{port=\"10001\"} 18446744073709551615\n"
            "korvane_x_total{adapter=\"Mobile \\\"LTE\\\" \\\\ 2\\n\"} 0\n"
            "# HELP korvane_y A gauge.\n"
            "# TYPE korvane_y gauge\n"
            "korvane_y -3.5\n"
            "korvane_y -2\n"
            "korvane_y +Inf\n");
}

TEST(Metrics, APageListsEveryPortByProtocolEveryModemAndTheProcess) {
  Registry registry;
  PortCounters& port = registry.port(10001);
  port.addFromClient(100);
  port.addToClient(2500);
  port.countDialFailure();
  port.countAuthFailure();
  port.countAuthFailure();
  // Stays open until the test ends, so the page shows one open connection. The SOCKS5 UDP one
  // below closes at its brace and is left only in the total.
  OpenConnection tunnel(port, Protocol::Connect);
  { OpenConnection done(port, Protocol::Socks5UDP); }
  // Looking a port up is enough to list it, with zeros, before it has any traffic.
  registry.port(20001);

  const auto t0 = ModemCounters::Clock::now();
  ModemCounters& modem = registry.modem("usb1");
  modem.countRotation(RotationOutcome::Changed);
  modem.countRotation(RotationOutcome::Changed);
  modem.countRotation(RotationOutcome::Unchanged);
  modem.notePublicAddress("203.0.113.10", t0);
  modem.notePublicAddress("203.0.113.10", t0 + 30s);  // the same address: its age goes on
  registry.modem("usb2");                             // never measured: no age

  // The age runs from the first sighting at t0, so it is 45 seconds and not the 15 since the
  // address was noted again.
  const std::string page = registry.render(someProcess(), t0 + 45s);
  for (const char* line : {
           "# TYPE korvane_port_bytes_in_total counter",
           "korvane_port_bytes_in_total{port=\"10001\"} 100",
           "korvane_port_bytes_out_total{port=\"10001\"} 2500",
           "korvane_port_bytes_in_total{port=\"20001\"} 0",
           "# TYPE korvane_port_connections_open gauge",
           "korvane_port_connections_open{port=\"10001\",protocol=\"connect\"} 1",
           "korvane_port_connections_open{port=\"10001\",protocol=\"socks5_udp\"} 0",
           "korvane_port_connections_open{port=\"10001\",protocol=\"http\"} 0",
           "korvane_port_connections_total{port=\"10001\",protocol=\"connect\"} 1",
           "korvane_port_connections_total{port=\"10001\",protocol=\"socks5_udp\"} 1",
           "korvane_port_connections_total{port=\"10001\",protocol=\"socks5_tcp\"} 0",
           "korvane_port_dial_failures_total{port=\"10001\"} 1",
           "korvane_port_auth_failures_total{port=\"10001\"} 2",
           "korvane_modem_rotations_total{adapter=\"usb1\",outcome=\"changed\"} 2",
           "korvane_modem_rotations_total{adapter=\"usb1\",outcome=\"unchanged\"} 1",
           "korvane_modem_rotations_total{adapter=\"usb1\",outcome=\"failed\"} 0",
           "korvane_modem_rotations_total{adapter=\"usb2\",outcome=\"acknowledged\"} 0",
           "korvane_modem_public_address_age_seconds{adapter=\"usb1\"} 45",
           "process_open_fds 12",
           "process_max_fds 1048576",
           "process_resident_memory_bytes 5242880",
           "process_start_time_seconds 1765771200",
           "korvane_uptime_seconds 90",
       }) {
    EXPECT_TRUE(has(page, line)) << "missing: " << line << "\n" << page;
  }
  // An age of 0 would claim a fresh address, so a modem without a measurement must have no sample
  // at all.
  EXPECT_EQ(page.find("korvane_modem_public_address_age_seconds{adapter=\"usb2\"}"), std::string::npos);

  // Each family once, its HELP and TYPE before its samples, and its samples together.
  std::vector<std::string> seen;
  std::string current;
  for (const auto& line : lines(page)) {
    if (line.starts_with("# HELP ")) {
      // The name starts after the 7 characters of "# HELP " and runs to the next blank.
      current = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), current), 0) << current;
      seen.push_back(current);
      continue;
    }
    if (line.starts_with("# TYPE ")) continue;
    // The brace or blank after the name matters: without it, a sample of korvane_y_total would
    // pass as one of korvane_y. A sample that strays into another family's block fails here too.
    EXPECT_TRUE(line.starts_with(current + "{") || line.starts_with(current + " ")) << line;
  }
}

TEST(Metrics, ANewAddressStartsItsAgeAfresh) {
  ModemCounters modem;
  const auto t0 = ModemCounters::Clock::now();
  // Before any address is noted there is no age, which is not the same as an age of zero.
  EXPECT_EQ(modem.publicAddressAge(t0), std::nullopt);
  modem.notePublicAddress("203.0.113.10", t0);
  modem.notePublicAddress("203.0.113.11", t0 + 100s);
  // The second address was noted at 100 seconds, so at 130 its age is 30.
  EXPECT_EQ(modem.publicAddressAge(t0 + 130s), std::optional<ModemCounters::Clock::duration>(30s));
}

// Counting takes no lock; concurrent connections must still add up exactly.
TEST(Metrics, CountsFromManyThreadsAddUp) {
  Registry registry;
  constexpr int kThreads = 4, kRounds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Looked up anew in each round, so that the threads also race to create the port and to
        // find it.
        PortCounters& port = registry.port(10001);
        // Lives for one round: it raises the open count and the total here and lowers the open
        // count at the closing brace.
        OpenConnection c(port, Protocol::HTTP);
        port.addFromClient(3);
        port.addToClient(5);
      }
    });
  }
  // The counters are exact only once every writer has finished.
  for (auto& t : threads) t.join();
  PortCounters& port = registry.port(10001);
  // 3 bytes in each of 4 times 10000 rounds make 120000; the other direction makes 200000.
  EXPECT_EQ(port.bytesFromClients.load(), 3u * kThreads * kRounds);
  EXPECT_EQ(port.bytesToClients.load(), 5u * kThreads * kRounds);
  // Slot 0 is where the HTTP connections opened above are counted.
  EXPECT_EQ(port.total[0].load(), uint64_t{kThreads * kRounds});
  EXPECT_EQ(port.open[0].load(), 0);
}

}  // namespace
}  // namespace korvane::metrics
