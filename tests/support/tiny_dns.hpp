#pragma once
// A DNS server for loopback tests: answers A and AAAA questions over UDP from a fixed zone (NXDOMAIN
// for names it does not know, an empty answer for a known name without records of the asked type)
// and records every question it gets. It runs on a thread of its own until destroyed.
//
// Modes: Answer as above; Silent records questions and never answers; TruncateOverUdp answers every UDP
// question with the truncation flag set and no records, and answers in full over TCP on the same port,
// as a server does whose answer does not fit a datagram.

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
    // Questions for the name are recorded and never answered, as by a server that is slow for it.
    bool silent = false;
  };
  using Zone = std::map<std::string, Records>;

  enum class Mode { Answer, Silent, TruncateOverUdp };

  // Listens on `host`:`port` (0: any free port). When binding fails (port 53 needs privileges)
  // bindError() says why.
  TinyDns(std::string host, uint16_t port, Zone zone, Mode mode = Mode::Answer);
  ~TinyDns();
  TinyDns(const TinyDns&) = delete;
  TinyDns& operator=(const TinyDns&) = delete;

  const std::string& bindError() const { return bindError_; }
  uint16_t port() const { return port_; }
  // "name TYPE" ("a.test A", "a.test AAAA") for every question so far, oldest first; " tcp" follows a
  // question that came over TCP.
  std::vector<std::string> questions() const;

 private:
  void serve();
  void serveDatagram();
  void serveStream();
  std::string answer(const uint8_t* query, size_t len, bool overTcp);

  // The UDP port (and with TruncateOverUdp the same TCP port) on `host`; false with bindError_ set.
  bool listenOn(const std::string& host, uint16_t port);
  void closeSockets();

  int fd_ = -1;
  int tcpFd_ = -1;
  uint16_t port_ = 0;
  std::string bindError_;
  Zone zone_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace korvane::loopback
