#include "proxy/http_proxy.hpp"

#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/netutils.hpp"
#include "proxy/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace korvane::proxy {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using IncomingRequest = bhttp::request<bhttp::buffer_body>;

std::string reasonText(unsigned status) {
  bhttp::status known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) return "status code " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(known));
}

unsigned replyVersion(unsigned requestVersion) { return requestVersion == 10 ? 10 : 11; }

// The standard error reply: a plain-text body of the text and a line break. True when the connection
// can carry the next request.
awaitable<bool> writeError(TcpSocket& client, unsigned version, unsigned status, const std::string& text,
                           bool keepAlive) {
  bhttp::response<bhttp::string_body> res{bhttp::int_to_status(status), replyVersion(version)};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = text + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(client, res, use_nothrow);
  co_return !ec && keepAlive;
}

// A request that could not be read: a client that left is let go; a malformed one gets the usual answer
// before the connection closes.
awaitable<void> answerUnreadable(TcpSocket& client, boost::system::error_code ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) co_return;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) co_return;
  const Refusal refusal = ec == bhttp::error::header_limit ? Refusal::HeaderFieldsTooLarge : Refusal::BadRequest;
  co_await writeRefusal(client, refusal);
}

// The request body, read from the client while the HTTP client sends it on.
class ClientBody : public http::BodyReader {
 public:
  ClientBody(TcpSocket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expectContinue)
      : socket_(socket), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  awaitable<Result<size_t>> read(std::span<char> out) override {
    if (expectContinue_) {
      // The client waits for this before it sends a body; it is due once somebody wants the body.
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue));
      if (ec) co_return Error::fromCode(ec);
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, use_nothrow);
      if (ec && ec != bhttp::error::need_buffer) co_return Error::fromCode(ec);
      if (size_t got = out.size() - body.size) co_return got;
    }
    co_return size_t{0};
  }

 private:
  TcpSocket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expectContinue_;
};

// Completes when the client closes or resets its connection while it waits for an answer. A client that
// has already sent its next request is still there: then this waits until it is cancelled.
awaitable<void> clientGone(TcpSocket& client) {
  auto ec = co_await waitReadable(client);
  if (ec) co_return;
  Timer never(co_await asio::this_coro::executor, Timer::time_point::max());
  co_await never.async_wait();
}

// Sends the request; nothing when the client went away first, which abandons the outbound request. Only
// a request whose body has been read completely is watched: before that, the socket's data is the body.
awaitable<std::optional<Result<std::unique_ptr<http::Response>>>> exchange(http::Client& client, http::Request out,
                                                                           TcpSocket& clientSocket, bool watch) {
  using namespace asio::experimental::awaitable_operators;
  if (!watch) co_return co_await client.send(std::move(out));
  auto outcome = co_await (client.send(std::move(out)) || clientGone(clientSocket));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

std::optional<uint64_t> contentLength(const bhttp::fields& fields) {
  auto it = fields.find(bhttp::field::content_length);
  if (it == fields.end()) return std::nullopt;
  uint64_t value = 0;
  std::string_view text = it->value();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Relays the origin's answer. True when the client connection can carry the next request.
awaitable<bool> relayResponse(TcpSocket& client, const IncomingRequest& req, http::Response& origin, bool requestRead) {
  bhttp::response<bhttp::buffer_body> res;
  res.version(replyVersion(req.version()));
  res.result(origin.status);
  res.reason(reasonText(static_cast<unsigned>(origin.status)));
  Headers copied;
  copyHeader(copied, origin.headers);
  for (const auto& [name, value] : copied.fields()) {
    // The body comes decoded from the HTTP client; its framing toward our client is ours to choose.
    if (iequals(name, "Transfer-Encoding")) continue;
    res.insert(name, value);
  }

  int status = origin.status;
  bool bodyless = req.method() == bhttp::verb::head || status / 100 == 1 || status == 204 || status == 304;
  std::optional<uint64_t> length = contentLength(res.base());
  bool keepAlive = req.keep_alive() && requestRead && res.keep_alive();
  if (!bodyless && !length) {
    if (res.version() == 11) {
      res.chunked(true);
    } else {
      keepAlive = false;  // an HTTP/1.0 client learns the end of the body from the close
    }
  }
  if (!keepAlive) res.keep_alive(false);

  res.body().data = nullptr;
  res.body().more = !bodyless;
  bhttp::response_serializer<bhttp::buffer_body> serializer{res};
  auto [headEc, headN] = co_await bhttp::async_write_header(client, serializer, use_nothrow);
  if (headEc) co_return false;
  if (bodyless) co_return keepAlive;

  auto lease = relayBufferPool().take();
  uint64_t sent = 0;
  for (;;) {
    auto got = co_await origin.read(lease.span());
    // A body that broke off must not look complete: the connection closes without the final chunk.
    if (!got) co_return false;
    res.body().data = *got ? lease.span().data() : nullptr;
    res.body().size = *got;
    res.body().more = *got != 0;
    auto [ec, n] = co_await bhttp::async_write(client, serializer, use_nothrow);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    if (*got == 0) break;
    sent += *got;
  }
  co_return keepAlive && (!length || sent == *length);
}

// Forwards one plain proxy request. True when the client connection can carry the next request.
awaitable<bool> handleHTTP(TcpSocket& client, beast::flat_buffer& buffer, RequestParser& parser,
                           const PortContext& port) {
  auto& req = parser.get();
  http::Request out;
  out.method = std::string(req.method_string());
  out.url = std::string(req.target());
  for (const auto& field : req) {
    // The URL names the host; the body's framing is the HTTP client's to choose.
    auto name = field.name();
    if (name == bhttp::field::host || name == bhttp::field::content_length || name == bhttp::field::transfer_encoding)
      continue;
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  bool bodyRead = parser.is_done();
  if (!bodyRead) {
    bool expectContinue = req.version() >= 11 && iequals(req[bhttp::field::expect], "100-continue");
    out.bodyReader = std::make_shared<ClientBody>(client, buffer, parser, expectContinue);
    if (auto length = parser.content_length()) out.contentLength = *length;
  }

  // Redirects go back to the client as they came: following them here would lose their Set-Cookie headers
  // and resolve relative links against the wrong URL.
  http::ClientOptions options = net::GetHTTPClientWithCustomDialer(port.currentLocalIP(), std::chrono::milliseconds(0)).options();
  options.followRedirects = false;
  http::Client httpClient(std::move(options));

  auto result = co_await exchange(httpClient, std::move(out), client, bodyRead);
  if (!result) co_return false;
  if (!*result) {
    log::Println("error", result->error());
    co_return co_await writeError(client, req.version(), 503, result->error().text(), req.keep_alive() && parser.is_done());
  }
  co_return co_await relayResponse(client, req, ***result, parser.is_done());
}

// Opens a tunnel for a CONNECT request. True when the client connection can carry the next request,
// which is only so when the tunnel could not be opened.
awaitable<bool> handleTunneling(TcpSocket& client, beast::flat_buffer& buffer, const IncomingRequest& req,
                                const PortContext& port) {
  auto upstream = co_await net::DialContext(port.currentLocalIP()).dialTCP("tcp", std::string(req.target()));
  if (!upstream) {
    log::Println("error", upstream.error());
    co_return co_await writeError(client, req.version(), 503, upstream.error().text(), req.keep_alive());
  }
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(kEstablished));
  if (ec) {
    log::Println("error", Error::fromCode(ec));
    co_return false;
  }
  // A client may send its first bytes (a TLS ClientHello, say) right behind the request head, before it
  // has seen our 200; they were read with the head and go first.
  std::string early = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  buffer.shrink_to_fit();  // the tunnel may stay open for long; the read-ahead buffer is no use to it
  co_await relay(client, *upstream, early);
  co_return false;
}

}  // namespace

void copyHeader(Headers& dst, const Headers& src) {
  for (const auto& [name, value] : src.fields()) dst.add(canonicalHeaderKey(name), value);
}

awaitable<void> serveHTTPConn(clientBufferedConnection c, PortContext port) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(c.peeked.size()), asio::buffer(c.peeked)));
  c.peeked = {};
  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(boost::none);  // bodies are streamed, never held
    auto [ec, n] = co_await bhttp::async_read_header(c.socket, buffer, parser, use_nothrow);
    if (ec) {
      co_await answerUnreadable(c.socket, ec);
      co_return;
    }
    bool next = false;
    if (parser.get().method() == bhttp::verb::connect) {
      next = co_await handleTunneling(c.socket, buffer, parser.get(), port);
    } else {
      next = co_await handleHTTP(c.socket, buffer, parser, port);
    }
    if (!next) co_return;
  }
}

}  // namespace korvane::proxy
