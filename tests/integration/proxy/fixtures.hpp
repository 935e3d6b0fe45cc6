#pragma once
// Loopback fixtures for the proxy port tests: the service's event loop on test threads, ports opened
// through the registry, and small peers for the proxy to reach (an HTTP origin, a TCP collector, a UDP
// echo, a DNS server standing in for a modem's). The peers run on an io_context of their own, so the
// service's loop never serves them.

#include "core/address.hpp"
#include "proxy/port_limits.hpp"
#include "support/blocking_socket.hpp"
#include "support/tiny_dns.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::proxytest {

using loopback::BlockingTcp;
using loopback::BlockingUdp;
using loopback::Endpoint;

// A running proxy port in the process-wide registry.
struct Port {
  int32_t deviceID = 0;
  int32_t localIpIndex = 0;
  uint16_t number = 0;
  Endpoint endpoint() const { return {"127.0.0.1", number}; }
  std::string url() const { return "127.0.0.1:" + std::to_string(number); }
};

// Opens a port for `localIP` under a device ID no other test uses. Numbers that other programs hold are
// skipped the way the reconciliation pass skips them: by asking again.
Port openPort(const std::string& localIP);

// Limits short enough for a test to wait them out, and a port opened with them (by a registry of its own,
// which the port's tasks keep).
const proxy::PortLimits& shortLimits();
Port openPortWithShortLimits(const std::string& localIP);

// An HTTP/1.1 origin on 127.0.0.1 with keep-alive. Routes:
//   /peer      200, the address the request came from
//   /redirect  302 to /landing with Set-Cookie a=1; Path=/ and b=2
//   /cookies   200 with Set-Cookie c1=v1, c2=v2, c3=v3 and X-Multi: one, X-Multi: two
//   /echo      200, the request body
//   /hang      no answer; waits until the caller leaves (at most 20 s), then counts an abandoned request
class Origin {
 public:
  Origin();
  ~Origin();
  Endpoint endpoint() const { return endpoint_; }
  std::string url(const std::string& path) const { return "http://" + endpoint_.String() + path; }
  // Requests to /hang whose caller went away.
  int abandoned() const { return state_->abandoned; }
  // The raw heads of the requests received, in order.
  std::vector<std::string> heads() const;

  struct State {
    std::atomic<int> abandoned{0};
    std::mutex mu;
    std::vector<std::string> heads;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Endpoint endpoint_;
  struct Impl;
  // Shared with the serving task, which may still be unwinding when the fixture goes.
  std::shared_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1, reads each to its end and then answers "<peer address> <bytes read>"
// before closing: a destination that answers only after the client has finished sending.
class Collector {
 public:
  Collector();
  ~Collector();
  Endpoint endpoint() const { return endpoint_; }

 private:
  Endpoint endpoint_;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// An origin for one connection on 127.0.0.1, on a thread of its own: reads the request head, sends `answer`
// as it stands (a head too large, an early refusal, half a body), then takes in what comes until the peer
// closes or `hold` has passed. The destructor waits for the thread.
class CannedOrigin {
 public:
  explicit CannedOrigin(std::string answer, std::chrono::milliseconds hold = std::chrono::seconds(10));
  ~CannedOrigin();
  Endpoint endpoint() const { return listener_.endpoint(); }
  std::string url(const std::string& path) const { return "http://" + endpoint().String() + path; }

 private:
  loopback::BlockingListener listener_;
  std::thread thread_;
};

// Answers every datagram with "<source address>:<source port> <data>" and counts what it received.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  Endpoint endpoint() const { return endpoint_; }
  int received() const { return *received_; }

 private:
  std::shared_ptr<std::atomic<int>> received_ = std::make_shared<std::atomic<int>>(0);
  Endpoint endpoint_;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The DNS server the dial procedure asks for local addresses it knows no gateway of (the fallback server):
// answers "origin.test" with 127.0.0.1, never answers "slow.test" and answers NXDOMAIN for anything else,
// on port 53 of a loopback address of this process. Started on first use; nothing (tests that need it
// skip) when the process may not bind 53.
loopback::TinyDns* dnsServer();
// The loopback address the fallback DNS setting points at for this process.
const std::string& fallbackDNSAddress();

struct Command {
  int exitCode = -1;
  std::string out;
};
// Runs curl with the arguments (each quoted for the shell) and a 20-second limit.
Command curl(const std::vector<std::string>& args);
// Runs python_clients.py (urllib and a SOCKS client library) with the arguments; see the script.
Command pythonClient(const std::vector<std::string>& args);

}  // namespace korvane::proxytest
