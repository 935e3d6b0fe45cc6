/*
 * Accepts TCP connections on a loopback port and runs the test's handler on each, with enough
 * HTTP/1.1 parsing to read requests and build replies. The constructor binds, listens and spawns
 * the accept loop; each accepted socket goes to serve(), which performs the handshake and then
 * passes a ServerConn to the handler. The reads of ServerConn share buffered_: looking for a head
 * or a line may pull in bytes beyond it, so later reads drain buffered_ before they touch the
 * socket. The accept loop and the connection tasks hold the shared State, which therefore outlives
 * the LoopbackServer object.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace korvane::loopback {

namespace {

// Compared before each read, so buffered_ can pass the limit by up to one 4096-byte read before
// the head is refused.
constexpr size_t kHeadLimit = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  // Text of blanks only has no first character to keep; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

std::optional<RequestHead> parseHead(std::string raw) {
  RequestHead head;
  // The raw text moves into place first because the views below point into head.raw. The method,
  // target and fields are copies, so they do not depend on it afterwards.
  head.raw = std::move(raw);
  std::string_view rest(head.raw);
  auto lineEnd = rest.find("\r\n");
  std::string_view requestLine = rest.substr(0, lineEnd);
  // Splitting at the first and the last space keeps inner spaces in the target: "GET /a b
  // HTTP/1.1" gives "/a b". One space alone makes sp1 equal sp2 and is refused.
  auto sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = requestLine.substr(0, sp1);
  head.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // readHead passes text that ends in a blank line, so lineEnd has been found by now.
  rest.remove_prefix(lineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    head.fields.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return head;
}

}  // namespace

std::optional<std::string> RequestHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The TLS stream holds a reference to socket_, so the object must stay where it was built, and
// socket_ must be declared before tls_ to be destroyed after it.
ServerConn::ServerConn(TcpSocket socket, asio::ssl::context* tls) : socket_(std::move(socket)) {
  if (tls) tls_ = std::make_unique<asio::ssl::stream<TcpSocket&>>(socket_, *tls);
}

awaitable<bool> ServerConn::handshake() {
  if (!tls_) co_return true;
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server);
  co_return !ec;
}

awaitable<std::tuple<boost::system::error_code, size_t>> ServerConn::readInto(std::span<char> buf) {
  if (tls_) co_return co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()));
  co_return co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()));
}

// Asking for more than is buffered gives what there is, so callers that need an exact count must
// check the size.
std::string ServerConn::takeBuffered(size_t n) {
  n = std::min(n, buffered_.size());
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

awaitable<std::optional<RequestHead>> ServerConn::readHead() {
  char buf[4096];
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (buffered_.size() > kHeadLimit) co_return std::nullopt;
    auto [ec, n] = co_await readInto(buf);
    if (ec) co_return std::nullopt;
    buffered_.append(buf, n);
  }
  // The four bytes of the blank line go with the head, which is where parseHead stops. Anything
  // after them, such as the start of a body, stays in buffered_ for the next read.
  co_return parseHead(takeBuffered(end + 4));
}

awaitable<std::string> ServerConn::readExactly(size_t n) {
  std::string out = takeBuffered(n);
  char buf[16384];
  while (out.size() < n) {
    // Each read asks for no more than is missing, so nothing is read ahead here. With n = 20000
    // and an empty buffer, the first read takes at most 16384 bytes.
    auto [ec, got] = co_await readInto(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (ec) break;
    out.append(buf, got);
  }
  co_return out;
}

awaitable<std::string> ServerConn::readSome() {
  if (!buffered_.empty()) co_return takeBuffered(buffered_.size());
  char buf[16384];
  auto [ec, n] = co_await readInto(buf);
  if (ec) co_return std::string();
  co_return std::string(buf, n);
}

awaitable<std::optional<std::string>> ServerConn::readChunked(std::function<void(size_t)> onData) {
  std::string body;
  // The lambda coroutine refers to its closure after it suspends. The closure lives in this
  // coroutine's frame, and each call is awaited before that frame ends.
  auto readLine = [this]() -> awaitable<std::optional<std::string>> {
    char buf[4096];
    size_t end;
    while ((end = buffered_.find("\r\n")) == std::string::npos) {
      auto [ec, n] = co_await readInto(buf);
      if (ec) co_return std::nullopt;
      buffered_.append(buf, n);
    }
    // The line is taken out with its CRLF and then cut back to `end` characters, so a blank line
    // comes back as "".
    std::string line = takeBuffered(end + 2);
    line.resize(end);
    co_return line;
  };
  for (;;) {
    auto line = co_await readLine();
    if (!line) co_return std::nullopt;
    size_t size = 0;
    // A chunk extension is dropped before the hexadecimal size is read: "1a;x=y" becomes "1a",
    // which is 26 bytes. An empty size or one too large for size_t ends the read with nothing.
    auto sizeText = line->substr(0, line->find(';'));
    auto [p, err] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (err != std::errc() || sizeText.empty()) co_return std::nullopt;
    if (size == 0) break;
    std::string data = co_await readExactly(size);
    // The CRLF after the data is not part of the chunk size, and must be consumed before the next
    // size line can be read.
    std::string lineEnd = co_await readExactly(2);
    if (data.size() != size || lineEnd != "\r\n") co_return std::nullopt;
    body += data;
    if (onData) onData(body.size());
  }
  // Trailer fields up to the blank line.
  for (;;) {
    // Trailers are discarded, but reading them through the blank line leaves buffered_ at the
    // start of the next request.
    auto line = co_await readLine();
    if (!line) co_return std::nullopt;
    if (line->empty()) co_return body;
  }
}

awaitable<std::string> ServerConn::readToEnd() {
  std::string out = takeBuffered(buffered_.size());
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await readInto(buf);
    // Every read error counts as the end, including a TLS peer that goes without close_notify, and
    // what came before it is returned.
    if (ec) co_return out;
    out.append(buf, n);
  }
}

// async_write goes on until all bytes are sent or an error comes. It does not copy them, so the
// caller's text must live until the await finishes.
awaitable<bool> ServerConn::write(std::string_view bytes) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(bytes));
    co_return !ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes));
  co_return !ec;
}

void ServerConn::close() {
  // Both calls report into ec, which is dropped, so closing a connection the peer has already
  // ended does not throw.
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

struct LoopbackServer::State {
  State(asio::any_io_executor ex, Handler h) : acceptor(ex), handler(std::move(h)) {}
  TcpAcceptor acceptor;
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  // Atomic because a test may read the count from another thread than the one that runs the accept
  // loop.
  std::atomic<int> connections{0};
};

namespace {

awaitable<void> serve(std::shared_ptr<LoopbackServer::State> state, TcpSocket socket);

}  // namespace

LoopbackServer::LoopbackServer(asio::any_io_executor ex, Handler handler, std::optional<TlsIdentity> identity)
    : state_(std::make_shared<State>(ex, std::move(handler))), tls_(identity.has_value()) {
  if (identity) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(identity->certificatePem));
    state_->tls->use_private_key(asio::buffer(identity->keyPem), asio::ssl::context::pem);
  }
  // Port 0 makes the system pick a free port, which local_endpoint() reveals after bind. Since
  // listen() runs before the constructor returns, a client may connect at once and wait in the
  // backlog.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(
      ex,
      [state = state_]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await state->acceptor.async_accept();
          // The destructor's close aborts a pending accept; the is_open() test covers a close that
          // lands between two accepts. Other errors concern one connection attempt, and the loop
          // goes on.
          if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
          if (ec) continue;
          // Counted before the handshake, so connections whose TLS handshake fails are included.
          ++state->connections;
          asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
        }
      },
      asio::detached);
}

LoopbackServer::~LoopbackServer() {
  // The close is posted so that it runs on the executor the accept loop uses. The captured pointer
  // keeps the acceptor alive until then.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

std::string LoopbackServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + address() + std::string(path);
}

int LoopbackServer::connections() const { return state_->connections.load(); }

namespace {

awaitable<void> serve(std::shared_ptr<LoopbackServer::State> state, TcpSocket socket) {
  // The state parameter keeps the TLS context alive for this stream. When the coroutine ends, conn
  // is destroyed and its socket closed, whether or not the handler called close().
  ServerConn conn(std::move(socket), state->tls.get());
  const bool secured = co_await conn.handshake();
  if (!secured) co_return;
  // The handler object must outlive its coroutine, which refers to it.
  auto handler = state->handler;
  co_await handler(conn);
}

}  // namespace

awaitable<std::optional<std::string>> readBody(ServerConn& conn, const RequestHead& head) {
  auto te = head.field("Transfer-Encoding");
  // Chunked framing takes precedence over a Content-Length. A head with neither yields "", while
  // nothing means that the body was cut short or badly framed.
  if (te && iequals(*te, "chunked")) co_return co_await conn.readChunked();
  auto length = head.field("Content-Length");
  if (!length) co_return std::string();
  size_t n = std::stoul(*length);
  std::string body = co_await conn.readExactly(n);
  if (body.size() != n) co_return std::nullopt;
  co_return body;
}

std::string httpResponse(std::string_view status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [n, v] : fields) out += n + ": " + v + "\r\n";
  // Content-Length is always added from the body's size, so `fields` should not carry one of its
  // own.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + std::string(body);
}

}  // namespace korvane::loopback
