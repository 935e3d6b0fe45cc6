#include "proxy/http_forward.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/netutils.hpp"
#include "proxy/http_client_body.hpp"
#include "proxy/http_client_gone.hpp"
#include "proxy/http_response.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace korvane::proxy {

namespace {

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

// The outbound request: method, target and header fields as the client sent them. The URL names the
// host; the body's framing is the HTTP client's to choose.
http::Request outboundRequest(const IncomingRequest& req) {
  http::Request out;
  out.method = std::string(req.method_string());
  out.url = std::string(req.target());
  for (const auto& field : req) {
    auto name = field.name();
    if (name == bhttp::field::host || name == bhttp::field::content_length || name == bhttp::field::transfer_encoding)
      continue;
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

// The exchange itself; every piece of either body marks `activity`.
awaitable<bool> forward(TcpSocket& client, beast::flat_buffer& buffer, RequestParser& parser, const PortContext& port,
                        Activity& activity) {
  auto& req = parser.get();
  http::Request out = outboundRequest(req);
  bool bodyRead = parser.is_done();
  if (!bodyRead) {
    bool expectContinue = req.version() >= 11 && iequals(req[bhttp::field::expect], "100-continue");
    out.bodyReader = std::make_shared<ClientBody>(client, buffer, parser, expectContinue, activity, *port.counters);
    if (auto length = parser.content_length()) out.contentLength = *length;
  }

  // The port's own dial procedure, which waits for a modem in the middle of a rotation to be back; the
  // exchange's limit is the idle limit above, so the client adds none.
  http::ClientOptions options = net::sourceBoundClientOptions(
      [dialer = net::DialContext(port.currentLocalIP(), port.deviceID)](std::string network, std::string address) {
        return dialer.dialTCP(std::move(network), std::move(address));
      },
      std::chrono::milliseconds{0});
  // Redirects go back to the client as they came: following them here would lose their Set-Cookie headers
  // and resolve relative links against the wrong URL.
  options.followRedirects = false;
  http::Client httpClient(std::move(options));

  auto result = co_await exchange(httpClient, std::move(out), client, bodyRead);
  if (!result) co_return false;
  if (!*result) {
    log::Println("error", result->error());
    port.counters->countDialFailure();
    co_return co_await writeError(client, req.version(), 503, result->error().text(),
                                  req.keep_alive() && parser.is_done(), *port.counters);
  }
  co_return co_await relayResponse(client, req, ***result, parser.is_done(), activity, *port.counters);
}

}  // namespace

awaitable<bool> handleHTTP(TcpSocket& client, beast::flat_buffer& buffer, RequestParser& parser,
                           const PortContext& port) {
  using namespace asio::experimental::awaitable_operators;
  // An origin that never answers or stops sending, or a client that stops sending its body or taking the
  // answer, would hold both connections for ever: the exchange ends when nothing has moved for the
  // port's limit, and the client's connection with it.
  Activity activity(client.get_executor());
  auto forwarded = co_await (forward(client, buffer, parser, port, activity) ||
                             activity.idleFor(port.limits.exchangeIdle));
  if (forwarded.index() == 1) co_return false;
  co_return std::get<0>(forwarded);
}

}  // namespace korvane::proxy
