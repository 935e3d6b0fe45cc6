// Bodies move through the client piece by piece: a response body is handed out while the server still
// holds back its end, and a request body reaches the server while the caller has not produced all of
// it. Either test would stall (and fail) if the client gathered a whole body first.

#include "client_fixture.hpp"

namespace korvane::http {
namespace {

using loopback::Event;

constexpr size_t kMiB = 1024 * 1024;
constexpr auto kPatience = 20s;

std::string pattern(size_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
  return s;
}

std::string chunked(std::string_view data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 64 * 1024) {
    auto piece = data.substr(at, 64 * 1024);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + std::string(piece) + "\r\n";
  }
  return out;
}

TEST_F(ClientTest, ResponseBodyIsHandedOutBeforeTheServerHasSentItAll) {
  enum class Framing { Length, Chunked, UntilClose };
  const std::pair<std::string, Framing> cases[] = {
      {"Content-Length", Framing::Length}, {"chunked", Framing::Chunked}, {"until close", Framing::UntilClose}};
  constexpr size_t kFirst = kMiB, kTotal = 4 * kMiB;
  for (const auto& [name, framing] : cases) {
    SCOPED_TRACE(name);
    Event clientHasFirstPart(io.executor());
    bool restSent = false;
    LoopbackServer server(io.executor(), [&, framing = framing](ServerConn& c) -> awaitable<void> {
      auto request = co_await c.readHead();
      if (!request) co_return;
      // Every piece is built before it is written: GCC 12 destroys temporaries of a co_await
      // expression twice when a conditional picks them.
      const std::string first = pattern(0, kFirst), rest = pattern(kFirst, kTotal - kFirst);
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", firstOut = first, restOut = rest;
      if (framing == Framing::Length) head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
      if (framing == Framing::Chunked) {
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        firstOut = chunked(first);
        restOut = chunked(rest) + "0\r\n\r\n";
      }
      co_await c.write(head + firstOut);
      // The rest only goes once the client has handed out the first part; else the body stays cut.
      const bool clientReady = co_await clientHasFirstPart.wait(kPatience);
      if (!clientReady) {
        c.close();
        co_return;
      }
      restSent = true;
      co_await c.write(restOut);
      c.close();
    });
    Client client;
    auto got = io.run([&]() -> awaitable<Result<std::pair<std::string, std::string>>> {
      auto response = co_await client.send(Get(server.url("/big")));
      if (!response) co_return response.error();
      auto first = co_await (*response)->readUpTo(kFirst);
      if (!first) co_return first.error();
      EXPECT_FALSE(restSent);
      clientHasFirstPart.set();
      auto rest = co_await (*response)->readAll();
      if (!rest) co_return rest.error();
      co_return std::pair{std::move(*first), std::move(*rest)};
    }());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->first == pattern(0, kFirst)) << "first part differs";
    EXPECT_TRUE(got->second == pattern(kFirst, kTotal - kFirst)) << "rest differs, " << got->second.size() << " bytes";
  }
}

// A client with a body cap reads bodies up to the cap and fails beyond it, also on a body that never
// ends, without reading much past the cap: the server sees the connection go soon after.
TEST_F(ClientTest, BodyCapEndsAnOversizedOrEndlessBody) {
  constexpr size_t kCap = kMiB;
  struct Case {
    const char* name;
    std::string head;
    std::optional<size_t> length;  // nothing: written until the client goes
    bool fits;
  };
  const Case cases[] = {
      {"exactly the cap", "Content-Length: " + std::to_string(kCap), kCap, true},
      {"one byte beyond", "Content-Length: " + std::to_string(kCap + 1), kCap + 1, false},
      {"endless, until close", "Connection: close", std::nullopt, false},
      {"endless, chunked", "Transfer-Encoding: chunked", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t written = 0;
    Event serverDone(io.executor());
    LoopbackServer server(io.executor(), [&](ServerConn& conn) -> awaitable<void> {
      auto request = co_await conn.readHead();
      if (!request) co_return;
      const bool chunkedBody = c.head.starts_with("Transfer-Encoding");
      bool ok = co_await conn.write("HTTP/1.1 200 OK\r\n" + c.head + "\r\n\r\n");
      // Bounded: 64 MiB is far beyond what a client that keeps its cap ever takes.
      const size_t total = c.length.value_or(64 * kMiB);
      for (size_t at = 0; ok && at < total; at += 64 * 1024) {
        const std::string piece = pattern(at, std::min<size_t>(64 * 1024, total - at));
        std::string out = piece;
        if (chunkedBody) out = chunked(piece);
        ok = co_await conn.write(out);
        if (ok) written = at + piece.size();
      }
      if (ok && chunkedBody) co_await conn.write("0\r\n\r\n");
      serverDone.set();
    });
    ClientOptions options;
    options.maxBodyBytes = kCap;
    Client client(options);
    auto got = fetch(client, server.url("/endless"));
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->body.size(), kCap);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "http: response body larger than 1048576 bytes");
      EXPECT_EQ(got.error().code(), std::errc::message_size);
    }
    ASSERT_TRUE(io.run(serverDone.wait(kPatience))) << "the server was still writing";
    // What the kernel's socket buffers hold on both sides comes on top of the cap, nothing more.
    EXPECT_LT(written, 16 * kMiB);
  }
}

// Hands out its first piece, then waits until the server has received it before handing out the rest.
class WaitsForServer : public PiecesReader {
 public:
  WaitsForServer(std::vector<std::string> pieces, Event& serverHasFirst)
      : PiecesReader(std::move(pieces)), serverHasFirst_(serverHasFirst) {}

 protected:
  awaitable<Status> beforePiece(size_t index) override {
    const bool seen = co_await serverHasFirst_.wait(kPatience);
    if (!seen) co_return Error("the server never saw piece " + std::to_string(index - 1));
    co_return Status::Ok();
  }

 private:
  Event& serverHasFirst_;
};

TEST_F(ClientTest, RequestBodyReachesTheServerWhileTheCallerStillProducesIt) {
  constexpr size_t kPiece = 256 * 1024;
  const std::string first = pattern(0, kPiece), second = pattern(kPiece, kPiece);
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {{"chunked", std::nullopt},
                                                                   {"Content-Length", 2 * kPiece}};
  for (const auto& [name, length] : cases) {
    SCOPED_TRACE(name);
    Event serverHasFirst(io.executor());
    std::optional<RequestHead> seen;
    std::string received;
    LoopbackServer server(io.executor(), [&](ServerConn& c) -> awaitable<void> {
      seen = co_await c.readHead();
      if (!seen) co_return;
      if (seen->field("Transfer-Encoding") == "chunked") {
        auto body = co_await c.readChunked([&](size_t total) {
          if (total >= kPiece) serverHasFirst.set();
        });
        received = body.value_or("<broken chunks>");
      } else {
        received = co_await c.readExactly(kPiece);
        serverHasFirst.set();
        received += co_await c.readExactly(std::stoul(seen->field("Content-Length").value_or("0")) - kPiece);
      }
      co_await c.write(httpResponse("200 OK", std::to_string(received.size())));
    });
    Client client;
    Request r = Get(server.url("/upload"));
    r.method = "PUT";
    r.bodyReader = std::make_shared<WaitsForServer>(std::vector<std::string>{first, second}, serverHasFirst);
    r.contentLength = length;
    auto got = fetch(client, std::move(r));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, std::to_string(2 * kPiece));
    EXPECT_TRUE(received == first + second) << "body differs";
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->field("Content-Length").has_value(), length.has_value());
    EXPECT_EQ(seen->field("Transfer-Encoding").has_value(), !length.has_value());
  }
}

}  // namespace
}  // namespace korvane::http
