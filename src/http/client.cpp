#include "http/client.hpp"

#include "core/http_parser.hpp"
#include "core/http_wire.hpp"
#include "core/text.hpp"
#include "http/connect.hpp"
#include "http/proxy_env.hpp"
#include "http/redirect.hpp"
#include "http/stream.hpp"
#include "http/url.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <charconv>

// GCC 12 reports a mismatched operator delete when it inlines the ramp of one awaitable coroutine into
// another: a false positive (both sides are the awaitable frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::http {

namespace {

using namespace detail;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr size_t kChunkSize = 32 * 1024;
// More informational answers than this before the real one is a broken server.
constexpr int kMaxInformational = 5;
constexpr std::string_view kBodyTimeout =
    "net/http: request canceled (Client.Timeout or context cancellation while reading body)";

// No line breaks or other control bytes (a tab is fine): a value must not end the head early.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Framing is the client's own: the caller's values for these are replaced by what is really sent.
bool isFramingField(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Trailer");
}

bool methodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

struct Framing {
  enum Kind { None, Length, Chunked } kind = None;
  uint64_t length = 0;
  bool fromReader = false;
};

Framing framingOf(const Request& req) {
  const bool streamed = req.bodyReader && req.contentLength != 0;
  if (streamed && req.contentLength) return {Framing::Length, *req.contentLength, true};
  if (streamed) return {Framing::Chunked, 0, true};
  if (!req.body.empty() || methodExpectsBody(req.method)) return {Framing::Length, req.body.size(), false};
  return {};
}

Result<std::string> requestHead(const Request& req, const Target& target, const std::optional<Proxy>& proxy,
                                const Framing& framing) {
  if (!isToken(req.method)) return Error("net/http: invalid method " + quote(req.method));
  for (const auto& [name, value] : req.headers.fields()) {
    if (!isToken(name)) return Error("net/http: invalid header field name " + quote(name));
    if (!isFieldValue(value)) return Error("net/http: invalid header field value for " + quote(name));
  }
  const bool absolute = proxy && target.scheme == "http";
  std::string head = req.method + " " + (absolute ? target.absoluteForm : target.originForm) + " HTTP/1.1\r\n";
  head += "Host: " + req.headers.get("Host").value_or(target.authority) + "\r\n";
  for (const auto& [name, value] : req.headers.fields()) {
    if (iequals(name, "Host") || isFramingField(name)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (target.hasUserinfo && !req.headers.has("Authorization")) {
    head += "Authorization: " + basicAuthorization(target.user, target.password) + "\r\n";
  }
  if (absolute && proxy->hasUserinfo && !req.headers.has("Proxy-Authorization")) {
    head += "Proxy-Authorization: " + basicAuthorization(proxy->user, proxy->password) + "\r\n";
  }
  if (framing.kind == Framing::Length) head += "Content-Length: " + std::to_string(framing.length) + "\r\n";
  if (framing.kind == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
  return head + "\r\n";
}

// A failed request write; `socket` tells a broken connection (whose peer may still have answered)
// from a failure of the caller's body reader or a time-out.
struct WriteFailure {
  Error error;
  bool socket = false;
};

template <class Buffers>
awaitable<std::optional<WriteFailure>> writeAll(Stream& stream, const Buffers& buffers, Deadline overall) {
  auto r = co_await untilDeadline(asio::async_write(stream, buffers, use_nothrow), overall);
  if (!r) co_return WriteFailure{Error(std::string(kClientTimeout), timedOut())};
  if (auto [ec, n] = *r; ec) co_return WriteFailure{Error::fromCode(ec), true};
  co_return std::nullopt;
}

awaitable<std::optional<WriteFailure>> writeStreamedBody(Stream& stream, BodyReader& reader, const Framing& framing,
                                                         Deadline overall) {
  std::string chunk(kChunkSize, '\0');
  uint64_t sent = 0;
  auto lengthMismatch = [&](uint64_t actual) {
    return WriteFailure{Error("http: ContentLength=" + std::to_string(framing.length) + " with Body length " +
                              std::to_string(actual))};
  };
  for (;;) {
    auto r = co_await untilDeadline(reader.read(std::span<char>(chunk)), overall);
    if (!r) co_return WriteFailure{Error(std::string(kClientTimeout), timedOut())};
    if (!*r) co_return WriteFailure{r->error()};
    const size_t n = **r;
    if (n == 0) break;
    sent += n;
    if (framing.kind == Framing::Length) {
      if (sent > framing.length) co_return lengthMismatch(sent);
      auto failure = co_await writeAll(stream, asio::buffer(chunk.data(), n), overall);
      if (failure) co_return failure;
      continue;
    }
    std::array<char, 24> size{};
    auto end = std::to_chars(size.data(), size.data() + size.size() - 2, n, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    std::array<asio::const_buffer, 3> pieces = {asio::buffer(size.data(), end - size.data()),
                                                asio::buffer(chunk.data(), n), asio::buffer("\r\n", 2)};
    auto failure = co_await writeAll(stream, pieces, overall);
    if (failure) co_return failure;
  }
  if (framing.kind == Framing::Length && sent != framing.length) co_return lengthMismatch(sent);
  if (framing.kind == Framing::Chunked) co_return co_await writeAll(stream, asio::buffer("0\r\n\r\n", 5), overall);
  co_return std::nullopt;
}

awaitable<std::optional<WriteFailure>> writeRequest(Stream& stream, const std::string& head, const Request& req,
                                                    const Framing& framing, Deadline overall) {
  if (!framing.fromReader) {
    std::array<asio::const_buffer, 2> pieces = {asio::buffer(head), asio::buffer(req.body)};
    co_return co_await writeAll(stream, pieces, overall);
  }
  auto failure = co_await writeAll(stream, asio::buffer(head), overall);
  if (failure) co_return failure;
  co_return co_await writeStreamedBody(stream, *req.bodyReader, framing, overall);
}

std::string readFailureText(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "EOF";
  }
  if (ec == bhttp::error::partial_message) return "unexpected EOF";
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  return ec.message();
}

Error bodyTooLarge(size_t limit) {
  return Error("http: response body larger than " + std::to_string(limit) + " bytes",
               std::make_error_code(std::errc::message_size));
}

// A body that ends before its framing says it does is cut short, whatever ended it.
std::string bodyFailureText(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream) return "unexpected EOF";
  return readFailureText(ec);
}

// The response of one exchange. It owns the connection; nothing is pooled, so the connection closes
// when the response goes.
class ClientResponse final : public Response {
 public:
  ClientResponse(std::unique_ptr<Stream> stream, Deadline deadline, size_t maxBodyBytes)
      : stream_(std::move(stream)), deadline_(deadline), maxBodyBytes_(maxBodyBytes) {}

  Stream& stream() { return *stream_; }

  awaitable<Status> readHead(bool headRequest) {
    for (int informational = 0;; ++informational) {
      parser_ = std::make_unique<Parser>();
      parser_->body_limit(boost::none);
      if (headRequest) parser_->skip(true);
      auto r = co_await untilDeadline(bhttp::async_read_header(*stream_, buffer_, *parser_, use_nothrow), deadline_);
      if (!r) co_return Error(std::string(kClientTimeout), timedOut());
      if (auto [ec, n] = *r; ec) co_return Error(readFailureText(ec), ec);
      const int code = parser_->get().result_int();
      // 1xx answers precede the real one (101 ends HTTP on this connection and is the answer).
      if (code >= 200 || code == 101) break;
      if (informational >= kMaxInformational) co_return Error("net/http: too many 1xx informational responses");
    }
    const auto& msg = parser_->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    for (const auto& field : msg) headers.add(std::string(field.name_string()), std::string(field.value()));
    co_return Status::Ok();
  }

  bool bodyAtHand() const override { return failed_ || buffer_.size() > 0 || (parser_ && parser_->is_done()); }

  awaitable<Result<size_t>> read(std::span<char> buf) override {
    if (failed_) co_return *failed_;
    if (buf.empty() || parser_->is_done()) co_return size_t{0};
    // One byte beyond the cap is asked for, so a body of exactly the cap still reads to its end.
    if (const uint64_t left = maxBodyBytes_ - bodyBytes_; left < buf.size()) buf = buf.first(left + 1);
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    for (;;) {
      auto r = co_await untilDeadline(bhttp::async_read_some(*stream_, buffer_, *parser_, use_nothrow), deadline_);
      if (!r) co_return fail(Error(std::string(kBodyTimeout), timedOut()));
      auto [ec, n] = *r;
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS peer may close without close_notify; the HTTP framing decides whether the body is whole.
      if (ec == asio::ssl::error::stream_truncated) parser_->put_eof(ec);
      if (ec) co_return fail(Error(bodyFailureText(ec), ec));
      const size_t got = buf.size() - body.size;
      bodyBytes_ += got;
      if (bodyBytes_ > maxBodyBytes_) co_return fail(bodyTooLarge(maxBodyBytes_));
      if (got > 0 || parser_->is_done()) co_return got;
    }
  }

 private:
  using Parser = ResponseParser<bhttp::buffer_body>;

  Error fail(Error e) {
    failed_ = e;
    return e;
  }

  std::unique_ptr<Stream> stream_;
  Deadline deadline_;
  const size_t maxBodyBytes_;
  uint64_t bodyBytes_ = 0;
  ReadBuffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::optional<Error> failed_;
};

// Writes the request, and then waits to be cancelled by the answer's arrival. Returns at once only when
// the caller's body reader or the deadline failed, with `failure` set: no answer is awaited then. A
// broken connection is waited out too, since the server may have answered before it closed.
awaitable<void> writeThenAwaitAnswer(Stream& stream, const std::string& head, const Request& req,
                                     const Framing& framing, Deadline overall, std::optional<WriteFailure>& failure) {
  failure = co_await writeRequest(stream, head, req, framing, overall);
  if (failure && !failure->socket) co_return;
  Timer hold(co_await asio::this_coro::executor, Timer::time_point::max());
  co_await hold.async_wait();
}

// One request and its response head, without redirects. Errors carry the cause only.
awaitable<Result<std::unique_ptr<Response>>> exchange(const ClientOptions& options, const Request& req,
                                                      Deadline overall) {
  auto target = parseTarget(req.url);
  if (!target) co_return target.error();
  std::optional<Proxy> proxy;
  if (options.proxyFromEnvironment) {
    auto chosen = proxyFor(proxyConfigFromEnvironment(), *target);
    if (!chosen) co_return chosen.error();
    proxy = std::move(*chosen);
  }
  const Framing framing = framingOf(req);
  auto head = requestHead(req, *target, proxy, framing);
  if (!head) co_return head.error();

  auto stream = co_await openConnection(options, *target, proxy, overall);
  if (!stream) co_return stream.error();
  auto response = std::make_unique<ClientResponse>(std::move(*stream), overall, options.maxBodyBytes);
  std::optional<WriteFailure> failure;
  Status st;
  if (framing.fromReader) {
    // A streamed body is sent while the answer is read: a server may answer before it has taken the
    // whole body (413, 401) and read no more of it, and a body that waits for room would then wait for
    // ever. The answer ends the sending.
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (writeThenAwaitAnswer(response->stream(), *head, req, framing, overall, failure) ||
                           response->readHead(req.method == "HEAD"));
    if (raced.index() == 0) {
      if (failure) co_return failure->error;
      co_return Error("operation was canceled");
    }
    st = std::get<1>(std::move(raced));
  } else {
    failure = co_await writeRequest(response->stream(), *head, req, framing, overall);
    if (failure && !failure->socket) co_return failure->error;
    st = co_await response->readHead(req.method == "HEAD");
  }
  // A server may answer and close before taking the whole body (413, 401); its answer wins then.
  if (!st && failure) co_return failure->error;
  if (!st) co_return st.error();
  co_return std::unique_ptr<Response>(std::move(response));
}

}  // namespace

awaitable<Result<std::string>> Response::readAll(size_t limit) {
  std::string out;
  std::string chunk(kChunkSize, '\0');
  for (;;) {
    auto n = co_await read(std::span<char>(chunk));
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return bodyTooLarge(limit);
    out.append(chunk.data(), *n);
  }
}

awaitable<Result<std::string>> Response::readUpTo(size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto got = co_await read(std::span<char>(out.data() + have, std::min(n - have, kChunkSize)));
    if (!got) co_return got.error();
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  co_return out;
}

struct Client::Impl {
  ClientOptions options;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(Impl{std::move(options)})) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

awaitable<Result<std::unique_ptr<Response>>> Client::send(Request request) {
  // A copy: the client may be moved or destroyed while the request runs.
  const ClientOptions options = impl_->options;
  const Deadline overall = after(options.timeout);
  if (request.method.empty()) request.method = "GET";
  // Every error names the first request's method, and the URL of the request that failed.
  const std::string firstMethod = request.method;
  // Only a client that follows redirects keeps the first request for them.
  std::optional<RedirectChain> chain;
  if (options.followRedirects) chain.emplace(request, options.maxRedirects);
  for (;;) {
    auto response = co_await exchange(options, request, overall);
    if (!response) co_return urlError(firstMethod, request.url, response.error());
    if (!chain) co_return std::move(response);
    auto next = chain->next(request, **response);
    switch (next.kind) {
      case RedirectChain::Decision::Return:
        co_return std::move(response);
      case RedirectChain::Decision::Fail:
        co_return urlError(firstMethod, next.errorURL, *next.error);
      case RedirectChain::Decision::Follow:
        request = std::move(next.next);
        break;
    }
  }
}

}  // namespace korvane::http
