#pragma once
// A blocking HTTP/1.1 client for the tests: sends raw request text, so a test states exactly what
// goes on the wire, and reads one answer. A test that waits in vain ends at its ctest time-out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::api::test {

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header, or nothing when absent.
  std::optional<std::string> header(const std::string& name) const;
};

class Connection {
 public:
  // Connects to host ("127.0.0.1", "::1") and port; fails the test when that does not work.
  Connection(const std::string& host, uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& raw);
  // One answer; status 0 when none could be read.
  Reply read();
  // Whether the server closed the connection (the next read sees end of stream within 10 s).
  bool closedByPeer();
  // Whether any part of an answer has arrived, without waiting for one.
  bool answerArrived();
  // Bytes sent on this connection that the server program has not read yet: what the kernel still
  // holds on either side (the server runs in this process, so its socket is in our /proc/net).
  size_t unreadByServer();

 private:
  struct Impl;
  Impl* impl_;
};

// One request on a fresh connection to 127.0.0.1.
Reply roundTrip(uint16_t port, const std::string& raw);

// "GET <target> HTTP/1.1" with Host and the extra header lines (each ending in \r\n) and body.
std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "");

}  // namespace korvane::api::test
