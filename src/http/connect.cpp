/*
 * Opens the connection a request will travel on, directly or through an HTTP proxy, and hands back
 * a Stream ready for the request head. openConnection runs the phases in a fixed order: dial, then
 * for https a CONNECT tunnel if there is a proxy, then the TLS handshake over that same stream.
 * Each phase waits under a deadline that is the earlier of its own limit and the overall one, and
 * a failure in any of them ends the attempt. Failures come back as errors that name the phase, and
 * the TLS context is shared by all https connections.
 */
#include "http/connect.hpp"

#include "core/http_wire.hpp"
#include "core/text.hpp"
#include "http/trust_roots.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <exception>

namespace korvane::http::detail {

namespace {

namespace ssl = asio::ssl;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Tries the resolved endpoints one after another, in resolver order, and returns the first that
// connects.
awaitable<Result<TcpSocket>> systemDial(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  // The client's own addresses always carry a port.
  auto [host, port] = splitHostPort(address).value_or(HostPort{});
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_nothrow);
  if (rec) {
    std::string why = rec == asio::error::host_not_found ? "no such host" : causeText(rec);
    co_return Error("dial tcp: lookup " + host + ": " + why, rec);
  }
  std::optional<Error> first;
  for (const auto& entry : endpoints) {
    // Each attempt gets a fresh socket, so a failed connect leaves no state behind and IPv4 and
    // IPv6 endpoints can be mixed.
    TcpSocket socket(ex);
    auto [ec] = co_await socket.async_connect(entry.endpoint());
    if (!ec) {
      // Best effort: an error from setting the option is not checked, and the connected socket is
      // returned either way.
      socket.set_option(tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    // When every endpoint fails, the first failure is the one reported. With two addresses, one
    // refused and then one unreachable, the error names the refused one.
    if (!first) first = Error("dial tcp " + endpointText(entry.endpoint()) + ": connect: " + causeText(ec), ec);
  }
  if (first) co_return *first;
  // Reached only when the lookup succeeded but gave no endpoints.
  co_return Error("dial tcp: lookup " + host + ": no such host");
}

// Turns a thrown std::exception into an Error. dialUntil runs this detached, where an escaping
// exception would skip the send to the channel and leave the waiter there until its deadline.
awaitable<Result<TcpSocket>> dialOnce(DialFunc dial, std::string address) {
  try {
    if (dial) co_return co_await dial("tcp", address);
    co_return co_await systemDial(address);
  } catch (const std::exception& e) {
    co_return Error(std::string("dial tcp ") + address + ": " + e.what());
  }
}

// Dials within `deadline`; nullopt when it passed first. A dial that ignores cancellation (the system
// resolver runs getaddrinfo on a thread of its own, a caller's dial function may do anything) is left
// to finish in the background, where its socket is dropped.
awaitable<std::optional<Result<TcpSocket>>> dialUntil(DialFunc dial, std::string address, Deadline deadline) {
  if (!deadline) co_return co_await dialOnce(std::move(dial), std::move(address));
  using Outcome = std::optional<Result<TcpSocket>>;
  using Channel = asio::experimental::concurrent_channel<void(error_code, Outcome)>;
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets the dial deliver it without a receiver waiting. The dial's coroutine
  // shares ownership of the channel and the signal, so both outlive this function when the
  // deadline passes first.
  auto channel = std::make_shared<Channel>(ex, 1);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex,
      [channel, cancel, dial = std::move(dial), address]() mutable -> awaitable<void> {
        auto r = co_await dialOnce(std::move(dial), std::move(address));
        channel->try_send(error_code{}, Outcome(std::move(r)));
      },
      asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  auto got = co_await untilDeadline(channel->async_receive(use_nothrow), deadline);
  if (got) {
    auto& [ec, outcome] = *got;
    if (!ec && outcome) co_return std::move(outcome);
  }
  // Asks the dial to stop, without waiting for it to do so.
  cancel->emit(asio::cancellation_type::terminal);
  co_return std::nullopt;
}

// Built on first use, with thread-safe static initialisation, and never freed, so it stays valid
// for connections still open while the process exits.
ssl::context& tlsContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    error_code ec;
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
    useSystemTrustRoots(*c);
    c->set_verify_mode(ssl::verify_peer, ec);
    return c;
  }();
  return *ctx;
}

// Gives the common OpenSSL verification codes a short cause, with all the broken-chain codes
// sharing one text; other codes keep OpenSSL's own wording.
std::string verifyFailure(long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate is not valid for " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate has expired or is not yet valid";
    default:
      return X509_verify_cert_error_string(result);
  }
}

awaitable<Status> handshake(Stream& stream, const Target& target, Deadline deadline, Deadline overall) {
  // The expected name or address must be set on the handle before the handshake starts, because
  // the certificate is checked against it during the handshake.
  auto& tls = stream.startTls(tlsContext());
  SSL* handle = tls.native_handle();
  if (target.hostIsIP) {
    // No SNI for an address; the certificate must name the address among its IP SANs.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, target.host.c_str());
    SSL_set1_host(handle, target.host.c_str());
  }
  auto r = co_await untilDeadline(tls.async_handshake(ssl::stream_base::client), deadline);
  if (!r) co_return timeoutError("net/http: TLS handshake timeout", overall);
  auto [ec] = *r;
  if (!ec) co_return Status::Ok();
  // Looked at before the general error code, which would only say that the handshake failed. The
  // result stays X509_V_OK when something other than the certificate was at fault, and the cases
  // below then apply.
  if (long v = SSL_get_verify_result(handle); v != X509_V_OK) {
    co_return Error("tls: failed to verify certificate: x509: " + verifyFailure(v, target.host), ec);
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Error("EOF", ec);
  co_return Error("tls: " + ec.message(), ec);
}

// Runs in plain text before TLS starts. For https the proxy credentials go out only here;
// requestHead adds them just for plain http, so the origin does not receive them.
awaitable<Status> connectTunnel(Stream& stream, const Target& target, const Proxy& proxy, Deadline deadline,
                                Deadline overall) {
  std::string head = "CONNECT " + target.dialAddress + " HTTP/1.1\r\nHost: " + target.dialAddress + "\r\n";
  if (proxy.hasUserinfo) head += "Proxy-Authorization: " + basicAuthorization(proxy.user, proxy.password) + "\r\n";
  head += "\r\n";
  auto wrote = co_await untilDeadline(asio::async_write(stream, asio::buffer(head), use_nothrow), deadline);
  if (!wrote) co_return timeoutError("proxyconnect tcp: i/o timeout", overall);
  if (auto [ec, n] = *wrote; ec) co_return Error("proxyconnect tcp: " + causeText(ec), ec);

  // Only the head is read. In TLS the client speaks first, so no tunnelled bytes are due when this
  // buffer is dropped.
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  auto read = co_await untilDeadline(bhttp::async_read_header(stream, buffer, parser, use_nothrow), deadline);
  if (!read) co_return timeoutError("proxyconnect tcp: i/o timeout", overall);
  if (auto [ec, n] = *read; ec) co_return Error("proxyconnect tcp: " + causeText(ec), ec);
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    // The proxy's reason phrase is the cause: it says why the proxy refused (407, 403, 502, ...).
    std::string reason(res.reason());
    if (reason.empty()) reason = "unknown status code";
    co_return Error(reason);
  }
  co_return Status::Ok();
}

// A failed dial to a proxy says so with a "proxyconnect tcp:" prefix, so the log tells a proxy that is
// down from an origin that is.
Error dialFailure(const Error& e, bool toProxy) {
  if (!toProxy) return e;
  return Error("proxyconnect tcp: " + e.text(), e.code());
}

}  // namespace

// Decides which limit to blame once a phase deadline has passed. With a 30 s connect limit and a 5
// s overall limit, the wait ends at 5 s and the client time-out is reported; with 60 s overall it
// ends at 30 s and `ownText` is used.
Error timeoutError(std::string_view ownText, Deadline overall) {
  if (overall && Clock::now() >= *overall) return Error(std::string(kClientTimeout), timedOut());
  return Error(std::string(ownText), timedOut());
}

awaitable<Result<std::unique_ptr<Stream>>> openConnection(const ClientOptions& options, const Target& target,
                                                          const std::optional<Proxy>& proxy, Deadline overall) {
  if (proxy && proxy->scheme != "http") {
    co_return Error("proxyconnect tcp: unsupported proxy scheme " + quote(proxy->scheme));
  }
  const std::string address = proxy ? proxy->dialAddress : target.dialAddress;
  // One budget for the dial and the CONNECT exchange together: a dial that takes 12 of 30 seconds
  // leaves the tunnel 18.
  const Deadline connectDeadline = earliest(after(options.connectTimeout), overall);
  auto dialed = co_await dialUntil(options.dial, address, connectDeadline);
  if (!dialed) co_return dialFailure(timeoutError("dial tcp " + address + ": i/o timeout", overall), proxy.has_value());
  if (!*dialed) co_return dialFailure(dialed->error(), proxy.has_value());
  auto stream = std::make_unique<Stream>(std::move(**dialed));
  // Plain http is ready here even with a proxy, since the request line then carries the absolute
  // URL and needs no tunnel.
  if (target.scheme != "https") co_return std::move(stream);

  if (proxy) {
    Status tunnel = co_await connectTunnel(*stream, target, *proxy, connectDeadline, overall);
    if (!tunnel) co_return tunnel.error();
  }
  // Starts counting only now, so a slow dial or tunnel takes nothing from the handshake's own
  // limit, though the overall limit still caps it.
  const Deadline tlsDeadline = earliest(after(options.tlsHandshakeTimeout), overall);
  Status tls = co_await handshake(*stream, target, tlsDeadline, overall);
  if (!tls) co_return tls.error();
  co_return std::move(stream);
}

}  // namespace korvane::http::detail
