#include "api/http.hpp"

#include "api/cors.hpp"
#include "api/handlers/handlers.hpp"
#include "api/router.hpp"
#include "api/static_files.hpp"
#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "net/platform.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <string>

namespace korvane::api {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using namespace std::chrono_literals;

// Bodies are held in memory; a form body may be 10 MiB, so a little more is accepted before the
// connection is refused.
constexpr uint64_t kMaxBody = 16u << 20;

// The path (percent-decoded) and raw query of an origin-form ("/a?b") or absolute-form
// ("http://h/a?b") target; "*" stands for the server itself.
Result<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (target == "*") return std::pair<std::string, std::string>{"*", ""};
  std::string_view path = target, query;
  if (!target.starts_with('/')) {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return Error("malformed request target");
    path = url->encoded_path();
    query = url->encoded_query();
  } else if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  auto encoded = boost::urls::make_pct_string_view(path);
  if (!encoded) return Error("malformed request target");
  return std::pair<std::string, std::string>{encoded->decode(), std::string(query)};
}

http::response<http::string_body> toWire(Response& w, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(w.status), version};
  for (const auto& [name, value] : w.header.fields()) res.insert(name, value);
  res.body() = std::move(w.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// A request that cannot be read is answered once and the connection closed; a client that left gets
// nothing.
std::optional<Refusal> refusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return Refusal::HeaderFieldsTooLarge;
  if (ec == http::error::body_limit) return Refusal::PayloadTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return Refusal::BadRequest;
  return std::nullopt;
}

awaitable<void> serveConn(TcpSocket sock, std::shared_ptr<Handler> handler) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(kMaxBody);
    auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, use_nothrow);
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      std::tie(ec, n) = co_await http::async_write(sock, cont, use_nothrow);
    }
    if (!ec) std::tie(ec, n) = co_await http::async_read(sock, buffer, parser, use_nothrow);
    if (ec) {
      auto refusal = refusalFor(ec);
      if (refusal) co_await writeRefusal(sock, *refusal);
      co_return;
    }
    auto req = parser.release();
    auto target = splitTarget(req.target());
    if (!target) {
      co_await writeRefusal(sock, Refusal::BadRequest);
      co_return;
    }
    Request r{std::string(req.method_string()), std::move(target->first), std::move(target->second), {},
              std::move(req.body())};
    for (const auto& field : req) r.header.add(std::string(field.name_string()), std::string(field.value()));

    Response w;
    co_await handler->ServeHTTP(w, r);
    bool keepAlive = req.keep_alive();
    auto res = toWire(w, req.version(), keepAlive);
    std::tie(ec, n) = co_await http::async_write(sock, res, use_nothrow);
    if (ec || !keepAlive) {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Accept failures that pass: the process is out of descriptors or memory for a moment.
bool isTemporary(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == std::errc::too_many_files_open_in_system;
}

std::string listenError(uint64_t port, std::string_view what, const boost::system::error_code& ec) {
  return "listen tcp :" + std::to_string(port) + ": " + std::string(what) + ec.message();
}

}  // namespace

std::shared_ptr<Handler> newAPIHandler(const FileTree& page) {
  auto router = std::make_shared<Router>();
  auto resetDeviceIP = std::make_shared<resetDeviceIPHandler>();
  router->Handle("/api/v1/list-devices", "GET", std::make_shared<getNetworkDeviceHandler>());
  router->Handle("/api/v1/reset-device-ip", "POST", resetDeviceIP);
  router->Handle("/api/v1/reset-proxy-ip-app", "GET", resetDeviceIP);
  router->Handle("/api/v1/reset-all-ip", "POST", std::make_shared<resetAllDeviceIPHandler>());
  router->Handle("/api/v1/proxy-server", "GET", std::make_shared<getListProxyServerHandler>());
  router->HandlePrefix("/", "GET", std::make_shared<FileServer>(page));
  return std::make_shared<CORS>(std::vector<std::string>{"Content-Type"},
                                std::vector<std::string>{"POST", "GET", "OPTIONS", "DELETE"}, router);
}

Result<TcpAcceptor> listenAPI(const asio::any_io_executor& executor, uint64_t port) {
  if (port > 65535) return Error("listen tcp :" + std::to_string(port) + ": invalid port");
  TcpAcceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(listenError(port, "socket: ", ec), ec);
  // One socket for both families; a wildcard IPv6 socket also takes IPv4 connections.
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  (void)net::setListenerAddressOptions(acceptor.native_handle());
  acceptor.bind(endpoint, ec);
  if (ec) return Error(listenError(port, "bind: ", ec), ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(listenError(port, "listen: ", ec), ec);
  return acceptor;
}

awaitable<Error> serveAPI(TcpAcceptor acceptor, std::shared_ptr<Handler> handler) {
  auto executor = acceptor.get_executor();
  auto backoff = 5ms;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept();
    if (ec == asio::error::connection_aborted) continue;
    if (isTemporary(ec)) {
      co_await sleepFor(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    if (ec) co_return Error("accept tcp: " + ec.message(), ec);
    backoff = 5ms;
    asio::co_spawn(executor, serveConn(TcpSocket(std::move(sock)), handler), LogFailure{"API connection"});
  }
}

awaitable<void> runAPIServer(uint64_t port, std::span<const EmbeddedFile> files) {
  log::Println("Starting API server at port", port);
  auto page = FileTree(files).Sub("dist");
  if (!page) log::Fatal("cannot start UI server");
  auto handler = newAPIHandler(*page);
  auto acceptor = listenAPI(co_await asio::this_coro::executor, port);
  if (!acceptor) {
    log::Println("API server has stopped:", acceptor.error());
    co_return;
  }
  Error stopped = co_await serveAPI(std::move(*acceptor), std::move(handler));
  log::Println("API server has stopped:", stopped);
}

awaitable<void> StartAPIServer(uint64_t port) {
  asio::co_spawn(co_await asio::this_coro::executor, runAPIServer(port, embeddedPageFiles()), LogFailure{"API server"});
  co_await sleepFor(2s);
  log::Println("Started API server at port", port);
  log::Println("Access the proxy management page here:", "http://localhost:" + std::to_string(port));
}

}  // namespace korvane::api
