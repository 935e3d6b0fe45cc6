#pragma once
// A DNS server for loopback tests: answers A and AAAA questions over UDP from a fixed zone (NXDOMAIN
// for names it does not know, an empty answer for a known name without records of the asked type)
// and records every question it gets. It runs on a thread of its own until destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::loopback {

class TinyDns {
 public:
  struct Records {
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
  };
  using Zone = std::map<std::string, Records>;

  // Listens on `host`:`port` (0: any free port). A silent server records questions but never
  // answers. When binding fails (port 53 needs privileges) bindError() says why.
  TinyDns(std::string host, uint16_t port, Zone zone, bool silent = false);
  ~TinyDns();
  TinyDns(const TinyDns&) = delete;
  TinyDns& operator=(const TinyDns&) = delete;

  const std::string& bindError() const { return bindError_; }
  uint16_t port() const { return port_; }
  // "name TYPE" ("a.test A", "a.test AAAA") for every question so far, oldest first.
  std::vector<std::string> questions() const;

 private:
  void serve();
  std::string answer(const uint8_t* query, size_t len);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string bindError_;
  Zone zone_;
  bool silent_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace korvane::loopback
