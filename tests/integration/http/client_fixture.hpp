#pragma once
// What the client tests share: a loop on a thread of its own, and dial functions that send names to
// loopback servers.

#include "http/client.hpp"
#include "support/io_thread.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvane::http {

using namespace std::chrono_literals;
using loopback::LoopbackServer;
using loopback::RequestHead;
using loopback::ServerConn;
using loopback::httpResponse;

// Connects every address, whatever its host, to 127.0.0.1:`port`.
DialFunc dialAllTo(uint16_t port);
// Connects host names to 127.0.0.1:`port` and literal addresses as written.
DialFunc dialNamesTo(uint16_t port);

// A body handed out in the given pieces, never more than the caller's buffer at once.
class PiecesReader : public BodyReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  awaitable<Result<size_t>> read(std::span<char> buf) override;

 protected:
  // Called before the first byte of piece `index` (after the first) is handed out.
  virtual awaitable<Status> beforePiece(size_t index) { co_return Status::Ok(); }

 private:
  std::vector<std::string> pieces_;
  size_t piece_ = 0;
  size_t offset_ = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  struct Fetched {
    int status = 0;
    Headers headers;
    std::string body;
  };

  // Sends `request` and reads the whole body.
  Result<Fetched> fetch(Client& client, Request request);
  Result<Fetched> fetch(Client& client, std::string url);

  loopback::IoThread io;
};

Request Get(std::string url);

}  // namespace korvane::http
