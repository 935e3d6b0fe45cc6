#include "proxy/http_response.hpp"

#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "proxy/proxy_authorization.hpp"
#include "proxy/relay.hpp"

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <optional>

namespace korvane::proxy {

namespace {

std::string reasonText(unsigned status) {
  bhttp::status known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) return "status code " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(known));
}

unsigned replyVersion(unsigned requestVersion) { return requestVersion == 10 ? 10 : 11; }

std::optional<uint64_t> contentLength(const bhttp::fields& fields) {
  auto it = fields.find(bhttp::field::content_length);
  if (it == fields.end()) return std::nullopt;
  uint64_t value = 0;
  std::string_view text = it->value();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void copyHeader(Headers& dst, const Headers& src) {
  for (const auto& [name, value] : src.fields()) dst.add(canonicalHeaderKey(name), value);
}

namespace {

using PlainText = bhttp::response<bhttp::string_body>;

PlainText plainText(unsigned version, unsigned status, const std::string& text, bool keepAlive) {
  PlainText res{bhttp::int_to_status(status), replyVersion(version)};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = text + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

awaitable<bool> writePlainText(TcpSocket& client, PlainText& res, metrics::PortCounters& counters) {
  auto [ec, n] = co_await bhttp::async_write(client, res, use_nothrow);
  counters.addToClient(n);
  co_return !ec && res.keep_alive();
}

}  // namespace

awaitable<bool> writeError(TcpSocket& client, unsigned version, unsigned status, const std::string& text,
                           bool keepAlive, metrics::PortCounters& counters) {
  PlainText res = plainText(version, status, text, keepAlive);
  co_return co_await writePlainText(client, res, counters);
}

awaitable<bool> writeProxyAuthenticationRequired(TcpSocket& client, unsigned version, bool keepAlive,
                                                 metrics::PortCounters& counters) {
  PlainText res = plainText(version, 407, "Proxy Authentication Required", keepAlive);
  res.set(bhttp::field::proxy_authenticate, kProxyAuthenticate);
  co_return co_await writePlainText(client, res, counters);
}

awaitable<bool> relayResponse(TcpSocket& client, const IncomingRequest& req, http::Response& origin, bool requestRead,
                              Activity& activity, metrics::PortCounters& counters) {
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
  // A body that came with the head (a small answer's usual case) goes out with it in one write: one
  // packet and one call fewer. A body still to come must not hold the head back.
  bool headSent = bodyless || !origin.bodyAtHand();
  if (headSent) {
    auto [headEc, headN] = co_await bhttp::async_write_header(client, serializer, use_nothrow);
    counters.addToClient(headN);
    if (headEc) co_return false;
    if (bodyless) co_return keepAlive;
  }

  auto lease = RelayBuffer::take();
  uint64_t sent = 0;
  for (;;) {
    auto got = co_await origin.read(lease.span());
    // An answer that broke before any of it went out fails as the exchange would have; one that broke
    // off later must not look complete: the connection closes without the final chunk.
    if (!got && !headSent) {
      log::Println("error", got.error());
      co_return co_await writeError(client, req.version(), 503, got.error().text(), req.keep_alive() && requestRead,
                                    counters);
    }
    if (!got) co_return false;
    headSent = true;
    activity.moved();
    res.body().data = *got ? lease.span().data() : nullptr;
    res.body().size = *got;
    res.body().more = *got != 0;
    auto [ec, n] = co_await bhttp::async_write(client, serializer, use_nothrow);
    counters.addToClient(n);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    if (*got == 0) break;
    sent += *got;
  }
  co_return keepAlive && (!length || sent == *length);
}

}  // namespace korvane::proxy
