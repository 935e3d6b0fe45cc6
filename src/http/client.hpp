#pragma once
// The HTTP/1.1 client: every outbound HTTP request of the service goes through it (modem web
// interfaces, the update check, public-address probes, the plain-HTTP forwarder). Connections are opened
// by an injectable dial function, so a client can be bound to one modem's local address. Beast stays
// inside client.cpp; callers see plain types.
//
// Errors read like "Get \"http://host/path\": <cause>": the operation (the method with a capital first
// letter and the rest in lower case), the quoted URL, a colon and the cause, so a log line names the
// request that failed and why. The cause keeps the system error code where there is one; time-outs carry
// std::errc::timed_out.
//
// Nothing is pooled: every request opens its own connection, which its Response owns. https uses the
// system's trust roots (SSL_CERT_FILE and SSL_CERT_DIR apply; they are read once, at the first https
// connection of the process), SNI, and checks the URL's host name or address against the certificate.

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

// A body read piece by piece; read() gives 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<Result<size_t>> read(std::span<char> buf) = 0;
};

struct Request {
  std::string method = "GET";
  // Absolute "http://" or "https://" URL.
  std::string url;
  // Sent in this order with names as written (Host is added from the URL when absent; Content-Length and
  // Transfer-Encoding are the client's own). The client adds no User-Agent or Accept-Encoding.
  Headers headers;
  // The body, when bodyReader is not set.
  std::string body;
  // A streamed body; with contentLength it is sent with that length, else chunked.
  std::shared_ptr<BodyReader> bodyReader;
  std::optional<uint64_t> contentLength;
};

// A response whose head has been read (1xx answers before it are skipped); the body is read through
// BodyReader::read, within the client's overall time limit. Header fields keep the order and duplicates
// of the wire. The connection is owned by the response and closed when it is destroyed.
class Response : public BodyReader {
 public:
  int status = 0;
  std::string reason;
  Headers headers;

  // Reads the rest of the body; fails when it exceeds `limit` bytes (or the client's maxBodyBytes).
  awaitable<Result<std::string>> readAll(size_t limit = SIZE_MAX);
  // Reads at most `n` bytes of the body (fewer when the body is shorter; that is no failure).
  awaitable<Result<std::string>> readUpTo(size_t n);
  // Whether the next read completes from what has already been received, without waiting for the server:
  // a relay can then send the head and the first piece of the body together.
  virtual bool bodyAtHand() const { return false; }
};

// Opens a TCP connection for network ("tcp") and address ("host:port", IPv6 host in brackets).
using DialFunc = std::function<awaitable<Result<TcpSocket>>(std::string network, std::string address)>;

struct ClientOptions {
  // Empty: the system resolver and a plain connect.
  DialFunc dial;
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // Limit on the whole exchange, reading the body included; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Cap on the bytes of a response body: reading beyond it fails with "http: response body larger than
  // <n> bytes" (std::errc::message_size), so an endless reply costs no more than this much memory.
  size_t maxBodyBytes = SIZE_MAX;
  // 301, 302 and 303 repeat GET and HEAD and turn other methods into a body-less GET; 307 and 308 repeat
  // the request when its body can be sent again (`body`, not `bodyReader`), else the 3xx is the answer.
  // Authorization and Cookie headers are dropped once the chain leaves the first host and its
  // subdomains. More than maxRedirects in a row fail with "stopped after <n> redirects".
  bool followRedirects = true;
  int maxRedirects = 10;
  // Honour HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their lower-case forms; the rules are in
  // proxy_env.hpp), read at every request: http goes to the proxy in absolute form, https through a
  // CONNECT tunnel; loopback destinations never use a proxy. Only http:// proxies are supported.
  bool proxyFromEnvironment = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  awaitable<Result<std::unique_ptr<Response>>> send(Request request);

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client with default settings (30 s connect, 10 s TLS handshake, no overall limit,
// proxy from the environment, redirects followed), used for the update check. Modem requests go
// through clients of their own with limits (drivers/driver_base.hpp).
Client& SharedClient();

}  // namespace korvane::http
