/*
 * Runs the tests' network peers as coroutines on one background thread, and the service's own
 * event loop on two others that a GoogleTest environment starts before the tests and joins after
 * them. Each coroutine peer binds a loopback port in its constructor and then leaves its socket to
 * a detached task, which shares ownership of it; destroying the peer closes the socket on the
 * loop's thread, and that ends the task. Proxy ports come from asking a registry repeatedly until
 * one runs, and outside clients are run through the shell with their output and exit code
 * captured.
 */
#include "fixtures.hpp"

#include "core/asio.hpp"
#include "core/runtime.hpp"
#include "proxy/manager.hpp"
#include "support/lab_session.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace korvane::proxytest {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kPeerTimeout = 20s;

// The peers' own loop, one thread.
class FixtureLoop {
 public:
  FixtureLoop() : thread_([this] { io_.run(); }) {}
  ~FixtureLoop() {
    // Dropping the guard would not be enough, since a pending accept or read also keeps run()
    // going; stop() makes it return, and the join must come before io_ is destroyed.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  // Keeps run() from returning while no peer has anything pending, such as before the first one is
  // created.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Declared last so that io_ and work_ are already built when the thread enters run().
  std::thread thread_;
};

asio::io_context& fixtureIO() {
  static FixtureLoop loop;
  return loop.io();
}

// Runs `fn` on the fixture loop and waits for it.
template <class Fn>
void onFixtureLoop(Fn fn) {
  // Blocks the caller until `fn` has run, which is why the lambdas may capture by reference.
  // Calling this from the fixture loop's own thread would deadlock.
  std::promise<void> done;
  asio::post(fixtureIO(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

tcp::acceptor listenOnLoopback() {
  // Port 0 lets the system pick a free one. The acceptor is listening when this returns, so
  // clients can connect before the accept loop has started.
  return tcp::acceptor(fixtureIO(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

template <class Owner, class Session>
awaitable<void> acceptLoop(std::shared_ptr<Owner> owner, Session session) {
  // `owner` lives in the coroutine's frame, so the acceptor outlasts the fixture until the pending
  // accept has completed. Any accept error ends the loop, including the one that closing the
  // acceptor causes.
  for (;;) {
    auto [ec, socket] = co_await owner->acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(fixtureIO(), session(std::move(socket)), asio::detached);
  }
}

std::string pathOf(std::string_view target) {
  if (target.starts_with("http://")) {
    auto slash = target.find('/', 7);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

awaitable<void> originSession(tcp::socket socket, std::shared_ptr<Origin::State> state) {
  beast::tcp_stream stream(std::move(socket));
  boost::system::error_code ignored;
  std::string peer = stream.socket().remote_endpoint(ignored).address().to_string();
  // Outside the loop because a read may take in bytes of the next request, which the next round
  // must find here.
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kPeerTimeout);
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, use_nothrow);
    if (ec) co_return;
    {
      std::ostringstream head;
      head << req.base();
      // Tests read the heads from their own threads. The block releases the lock before the next
      // co_await, and the head is recorded before any answer, so even a /hang request shows up.
      std::lock_guard lock(state->mu);
      state->heads.push_back(head.str());
    }
    std::string path = pathOf(req.target());
    if (path == "/hang") {
      char b = 0;
      stream.expires_after(kPeerTimeout);
      // A caller that leaves ends this read with an end of stream or a reset, which counts as
      // abandoned. Running into the timeout does not count, nor does a further byte from the
      // caller.
      auto [readEc, got] = co_await stream.async_read_some(asio::buffer(&b, 1), use_nothrow);
      if (readEc && readEc != beast::error::timeout) ++state->abandoned;
      co_return;
    }
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "text/plain");
    if (path == "/peer") {
      res.body() = peer;
    } else if (path == "/redirect") {
      res.result(bhttp::status::found);
      res.set(bhttp::field::location, "/landing");
      // insert() adds a field where set() would replace the one of the same name, leaving a single
      // cookie.
      res.insert(bhttp::field::set_cookie, "a=1; Path=/");
      res.insert(bhttp::field::set_cookie, "b=2");
      res.body() = "moved\n";
    } else if (path == "/cookies") {
      for (const char* c : {"c1=v1", "c2=v2", "c3=v3"}) res.insert(bhttp::field::set_cookie, c);
      res.insert("X-Multi", "one");
      res.insert("X-Multi", "two");
      res.body() = "cookies\n";
    } else if (path == "/echo") {
      res.body() = req.body();
    } else {
      res.result(bhttp::status::not_found);
    }
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it has to follow every change to the body.
    res.prepare_payload();
    auto [writeEc, written] = co_await bhttp::async_write(stream, res, use_nothrow);
    if (writeEc || !req.keep_alive()) co_return;
  }
}

awaitable<void> collectorSession(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  boost::system::error_code ignored;
  std::string peer = stream.socket().remote_endpoint(ignored).address().to_string();
  std::string got;
  char buf[4096];
  for (;;) {
    stream.expires_after(kPeerTimeout);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow);
    got.append(buf, n);
    // Only a proper end of the client's data earns an answer; a reset or 20 s without a byte drops
    // the connection silently.
    if (ec == asio::error::eof) break;
    if (ec) co_return;
  }
  std::string answer = peer + " " + got;
  stream.expires_after(kPeerTimeout);
  co_await asio::async_write(stream, asio::buffer(answer), use_nothrow);
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

template <class Owner>
awaitable<void> udpEchoLoop(std::shared_ptr<Owner> owner, std::shared_ptr<std::atomic<int>> received) {
  udp::socket& socket = owner->socket;
  // Large enough for any UDP datagram, so none is cut short.
  char buf[65536];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_nothrow);
    if (ec) co_return;
    // Counted before the echo is sent, so a client that holds its answer already finds it included
    // in received().
    ++*received;
    std::string answer = from.address().to_string() + ":" + std::to_string(from.port()) + " " + std::string(buf, n);
    co_await socket.async_send_to(asio::buffer(answer), from, use_nothrow);
  }
}

void closeOnFixtureLoop(auto& socket) {
  // Asio sockets are not safe for concurrent use, so the close runs on the thread that serves
  // them. It cancels the pending accept or receive, whose error ends the loop.
  onFixtureLoop([&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
}

}  // namespace

struct Origin::Impl {
  tcp::acceptor acceptor = listenOnLoopback();
};

Origin::Origin() : impl_(std::make_shared<Impl>()) {
  endpoint_ = {"127.0.0.1", impl_->acceptor.local_endpoint().port()};
  // Sessions get the shared state and not `this`, because one may still be running after the
  // Origin is gone.
  auto state = state_;
  asio::co_spawn(fixtureIO(), acceptLoop(impl_, [state](tcp::socket s) { return originSession(std::move(s), state); }),
                 asio::detached);
}

Origin::~Origin() { closeOnFixtureLoop(impl_->acceptor); }

std::vector<std::string> Origin::heads() const {
  std::lock_guard lock(state_->mu);
  return state_->heads;
}

struct Collector::Impl {
  tcp::acceptor acceptor = listenOnLoopback();
};

Collector::Collector() : impl_(std::make_shared<Impl>()) {
  endpoint_ = {"127.0.0.1", impl_->acceptor.local_endpoint().port()};
  asio::co_spawn(fixtureIO(), acceptLoop(impl_, [](tcp::socket s) { return collectorSession(std::move(s)); }),
                 asio::detached);
}

Collector::~Collector() { closeOnFixtureLoop(impl_->acceptor); }

struct UdpEcho::Impl {
  udp::socket socket{fixtureIO(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

CannedOrigin::CannedOrigin(std::string answer, std::chrono::milliseconds hold) {
  thread_ = std::thread([this, answer = std::move(answer), hold] {
    // An invalid connection ends the thread here, so the destructor's join does not wait on a
    // client that never came.
    auto conn = listener_.accept(hold);
    if (!conn.valid()) return;
    conn.readUntil("\r\n\r\n");
    conn.send(answer);
    conn.readToEnd(hold);
  });
}

// The thread uses listener_ through `this`, so it must finish before the members are destroyed.
CannedOrigin::~CannedOrigin() { thread_.join(); }

UdpEcho::UdpEcho() : impl_(std::make_shared<Impl>()) {
  endpoint_ = {"127.0.0.1", impl_->socket.local_endpoint().port()};
  asio::co_spawn(fixtureIO(), udpEchoLoop(impl_, received_), asio::detached);
}

UdpEcho::~UdpEcho() { closeOnFixtureLoop(impl_->socket); }

namespace {

Port openPortIn(proxy::manager& registry, const std::string& localIP) {
  // One counter serves both registries, so a device ID is not reused within the process.
  static std::atomic<int32_t> nextDevice{100};
  int32_t deviceID = nextDevice++;
  for (int attempt = 0; attempt < 200; ++attempt) {
    registry.StartHTTPProxyServer(0, deviceID, Address::parse(localIP), Address::parse("127.0.0.1"), "lo");
    auto entry = registry.GetProxyInstance(deviceID, 0);
    if (entry.IsRunning) return Port{deviceID, 0, static_cast<uint16_t>(entry.Port)};
  }
  // The failure is recorded without stopping the test, which goes on with a port numbered 0.
  ADD_FAILURE() << "no proxy port could be opened";
  return {};
}

}  // namespace

Port openPort(const std::string& localIP) { return openPortIn(proxy::Manager(), localIP); }

const proxy::PortLimits& shortLimits() {
  // The deadline tests derive their pace from these. The slow answer sends 8 bytes 300 ms apart, a
  // third of exchangeIdle: 2.4 s in all, past the 900 ms limit, with each gap well inside it. The
  // dripped head sends a line about every 30 ms, a twentieth of requestHead.
  static const proxy::PortLimits limits{.firstBytes = 1s,
                                        .requestHead = 600ms,
                                        .keepAliveIdle = 800ms,
                                        .socksGreeting = 600ms,
                                        .socksRequest = 700ms,
                                        .halfClosedTunnelIdle = 600ms,
                                        .exchangeIdle = 900ms,
                                        .udpDestinations = 8,
                                        .udpDestinationIdle = 700ms};
  return limits;
}

Port openPortWithShortLimits(const std::string& localIP) {
  // Its numbers start where the process registry's did; openPortIn skips the ones taken.
  static const std::shared_ptr<proxy::manager> registry = proxy::manager::New(shortLimits());
  return openPortIn(*registry, localIP);
}

const std::string& fallbackDNSAddress() {
  static const std::string address = [] {
    auto pid = static_cast<unsigned>(::getpid());
    return "127.53." + std::to_string(pid / 256 % 256) + "." + std::to_string(pid % 256);
  }();
  return address;
}

loopback::TinyDns* dnsServer() {
  static loopback::TinyDns dns(fallbackDNSAddress(), 53,
                               {{"origin.test", {.a = {"127.0.0.1"}, .aaaa = {}}},
                                {"slow.test", {.a = {"127.0.0.1"}, .aaaa = {}, .silent = true}}});
  return dns.bindError().empty() ? &dns : nullptr;
}

namespace {

std::string quoted(const std::string& arg) {
  std::string out = "'";
  // A quote inside the argument closes the string, adds an escaped quote and reopens it: it's
  // becomes 'it'\''s'. An empty argument becomes '', so the empty value after --noproxy survives
  // the shell.
  for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

Command runWith(std::string command, const std::vector<std::string>& args) {
  for (const auto& a : args) command += " " + quoted(a);
  // Error text lands in `out` too, so a failed command explains itself in the test's message.
  command += " 2>&1";
  labtest::Output r = labtest::run(command);
  return Command{.exitCode = r.rc, .out = std::move(r.out)};
}

}  // namespace

Command curl(const std::vector<std::string>& args) {
  // --silent drops the progress meter, which would otherwise mix into `out`; --show-error keeps
  // the error messages.
  return runWith("curl --silent --show-error --max-time 20", args);
}

Command pythonClient(const std::vector<std::string>& args) {
  // Debian's interpreter, which has the SOCKS client library, even where another python3 comes first.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return runWith(python + " " + quoted(KORVANE_PYTHON_CLIENTS), args);
}

namespace {

// The service's event loop on two test threads, as main() runs it on a small pool; the environment of
// the curl children and of the settings is made independent of the machine's proxy variables.
class ServiceLoop : public ::testing::Environment {
 public:
  void SetUp() override {
    // The environment is changed before the loop threads start, since setenv and unsetenv must not
    // race with another thread reading it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
    ::setenv("KORVANE_FALLBACK_DNS", fallbackDNSAddress().c_str(), 1);
    // The guard comes before the threads, or their loops could run out of work and return before
    // the first port opens.
    work_.emplace(ioContext().get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([] { runEventLoop(ioContext()); });
  }

  void TearDown() override {
    // The environment itself is destroyed at exit, maybe after the loop is: it holds nothing of the loop
    // outside SetUp and TearDown.
    work_.reset();
    // Ports opened by the tests stay open, and their pending accepts would keep the loop running
    // without this.
    ioContext().stop();
    for (auto& t : threads_) t.join();
  }

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership and deletes the object.
[[maybe_unused]] auto* const serviceLoop = ::testing::AddGlobalTestEnvironment(new ServiceLoop);

}  // namespace

}  // namespace korvane::proxytest
