#include "api/http.hpp"

#include "api/api_token.hpp"
#include "api/cors.hpp"
#include "api/handlers/handlers.hpp"
#include "api/handlers/rotation_handlers.hpp"
#include "api/router.hpp"
#include "api/static_files.hpp"
#include "core/accept.hpp"
#include "core/config.hpp"
#include "core/http_parser.hpp"
#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "net/platform.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>
#include <atomic>
#include <string>
#include <variant>

namespace korvane::api {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Bodies are held in memory; a form body may be 10 MiB, so a little more is accepted before the
// connection is refused.
constexpr uint64_t kMaxBody = 16u << 20;
// Refusals of connections beyond the limit under way at once; beyond that a connection is closed at
// once.
constexpr size_t kMaxRefusals = 64;
// How long a refused client has to read its 503 before the connection closes.
constexpr auto kRefusalLinger = 1s;

using Parser = RequestParser<http::string_body>;

// The tasks of one kind that are running. A task holds a Slot for its lifetime; only the accept loop
// takes slots, so a count below the limit when it looks stays below it until it takes one.
class TaskCount {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) { ++*count_; }
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (count_) --*count_;
    }

   private:
    std::shared_ptr<std::atomic<size_t>> count_;
  };

  std::optional<Slot> take(size_t limit) {
    if (count_->load() >= limit) return std::nullopt;
    return Slot(count_);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_ = std::make_shared<std::atomic<size_t>>(0);
};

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
  if (isTooLarge(ec)) return Refusal::HeaderFieldsTooLarge;
  if (ec == http::error::body_limit) return Refusal::PayloadTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return Refusal::BadRequest;
  return std::nullopt;
}

// A request that can be served: the request as handlers see it, or the refusal it gets instead.
std::variant<Request, Refusal> toRequest(http::request<http::string_body>& req) {
  // Redirects echo the target in their Location.
  if (req.target().size() > kMaxFieldBytes) return Refusal::URITooLong;
  auto target = splitTarget(req.target());
  if (!target) return Refusal::BadRequest;
  Request r{std::string(req.method_string()), std::move(target->first), std::move(target->second), {},
            std::move(req.body())};
  for (const auto& field : req) r.header.add(std::string(field.name_string()), std::string(field.value()));
  return r;
}

// One request: its head, the interim 100 that a client waiting for it needs, its body.
awaitable<boost::system::error_code> readRequest(TcpSocket& sock, ReadBuffer& buffer, Parser& parser) {
  auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, use_nothrow);
  if (ec) co_return ec;
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    auto [writeEc, n] = co_await http::async_write(sock, cont, use_nothrow);
    if (writeEc) co_return writeEc;
  }
  std::tie(ec, n) = co_await http::async_read(sock, buffer, parser, use_nothrow);
  co_return ec;
}

awaitable<void> refuse(TcpSocket& sock, Refusal refusal, std::chrono::milliseconds limit) {
  co_await (writeRefusal(sock, refusal) || sleepFor(limit));
}

awaitable<void> serveConn(TcpSocket sock, std::shared_ptr<Handler> handler, std::chrono::milliseconds idle,
                          TaskCount::Slot) {
  ReadBuffer buffer;
  for (;;) {
    Parser parser;
    parser.body_limit(kMaxBody);
    auto read = co_await (readRequest(sock, buffer, parser) || sleepFor(idle));
    if (read.index() == 1) co_return;
    if (auto ec = std::get<0>(read)) {
      auto refusal = refusalFor(ec);
      if (refusal) co_await refuse(sock, *refusal, idle);
      co_return;
    }
    auto req = parser.release();
    auto r = toRequest(req);
    if (auto* refusal = std::get_if<Refusal>(&r)) {
      co_await refuse(sock, *refusal, idle);
      co_return;
    }
    Response w;
    co_await handler->ServeHTTP(w, std::get<Request>(r));
    bool keepAlive = req.keep_alive();
    auto res = toWire(w, req.version(), keepAlive);
    auto written = co_await (http::async_write(sock, res, use_nothrow) || sleepFor(idle));
    bool failed = written.index() == 1 || std::get<0>(std::get<0>(written));
    if (failed || !keepAlive) {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Reads and drops what the client sends until it closes.
awaitable<void> drain(TcpSocket& sock) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink));
    if (ec) co_return;
  }
}

// A client beyond the connection limit is told to come back later. The connection stays open until
// the client has closed its side (or for a second), so the answer is not lost to a reset caused by a
// request still unread.
awaitable<void> refuseBusy(TcpSocket sock, TaskCount::Slot) {
  co_await (writeRefusal(sock, Refusal::ServiceUnavailable) || sleepFor(kRefusalLinger));
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  co_await (drain(sock) || sleepFor(kRefusalLinger));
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
  router->Handle("/metrics", "GET", std::make_shared<getMetricsHandler>());
  auto rotate = std::make_shared<rotateHandler>();
  router->Handle("/api/v1/rotate", "GET", rotate);
  router->Handle("/api/v1/rotate", "POST", rotate);
  router->Handle("/api/v1/status", "GET", std::make_shared<rotationStatusHandler>());
  router->HandlePrefix("/", "GET", std::make_shared<FileServer>(page));
  return std::make_shared<CORS>(std::vector<std::string>{"Content-Type", "Authorization"},
                                std::vector<std::string>{"POST", "GET", "OPTIONS", "DELETE"},
                                std::make_shared<TokenGuard>(router));
}

Result<TcpAcceptor> listenAPI(const asio::any_io_executor& executor, uint64_t port,
                              const std::optional<Address>& address) {
  if (port > 65535) return Error("listen tcp :" + std::to_string(port) + ": invalid port");
  TcpAcceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  if (address) endpoint.address(address->toAsio());
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && !address) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(listenError(port, "socket: ", ec), ec);
  // One socket for both families; a wildcard IPv6 socket also takes IPv4 connections.
  if (endpoint.address().is_v6() && !address) acceptor.set_option(asio::ip::v6_only(false), ec);
  (void)net::setListenerAddressOptions(acceptor.native_handle());
  prepareForClients(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(listenError(port, "bind: ", ec), ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(listenError(port, "listen: ", ec), ec);
  return acceptor;
}

awaitable<Error> serveAPI(TcpAcceptor acceptor, std::shared_ptr<Handler> handler, ServerLimits limits) {
  auto executor = acceptor.get_executor();
  TaskCount served, refusing;
  for (;;) {
    // Each connection gets a strand of its own: its reads, writes and deadlines race on it.
    auto accepted = co_await acceptConnection(acceptor, asio::make_strand(executor), "API server");
    if (!accepted) co_return Error("accept tcp: " + accepted.error().text(), accepted.error().code());
    TcpSocket sock = std::move(*accepted);
    auto ex = sock.get_executor();
    if (auto slot = served.take(limits.connections)) {
      asio::co_spawn(ex, serveConn(std::move(sock), handler, limits.idle, std::move(*slot)),
                     LogFailure{"API connection"});
    } else if (auto refusal = refusing.take(kMaxRefusals)) {
      asio::co_spawn(ex, refuseBusy(std::move(sock), std::move(*refusal)), LogFailure{"API connection"});
    }
  }
}

awaitable<void> runAPIServer(uint64_t port, std::span<const EmbeddedFile> files) {
  log::Println("Starting API server at port", port);
  auto page = FileTree(files).Sub("dist");
  if (!page) log::Fatal("cannot start UI server");
  auto handler = newAPIHandler(*page);
  auto acceptor = listenAPI(co_await asio::this_coro::executor, port, GetLiveConfig().load()->startup.apiListenAddress);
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
