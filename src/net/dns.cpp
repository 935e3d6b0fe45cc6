#include "net/dns.hpp"

#include <ares.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <memory>
#include <optional>

namespace korvane::net {
namespace {

using Answers = std::vector<std::string>;
using Completion = void(Result<Answers>);

// Per query and attempt; with two attempts an unanswered lookup gives up after about six seconds
// (c-ares doubles the wait for the second round).
constexpr int kQueryTimeoutMs = 2000;
constexpr int kTries = 2;

void initLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

std::string causeText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return "operation was canceled";
    default:
      return ares_strerror(status);
  }
}

std::string addressText(const sockaddr* sa) {
  char buf[64] = {};
  if (sa->sa_family == AF_INET) {
    ares_inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ares_inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// One lookup on its own channel. c-ares reports the sockets it wants watched through sock_state_cb;
// each is watched with an Asio descriptor on the lookup's strand, and ares_timeout drives one timer.
// Every handler holds the lookup alive; the channel is destroyed (closing its sockets) as soon as the
// answer is in, which releases the descriptors and lets the pending waits end.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(asio::any_io_executor ex, std::string server, std::string hostname)
      : strand_(asio::make_strand(ex)), timer_(strand_), server_(std::move(server)), hostname_(std::move(hostname)) {}

  ~Lookup() {
    // After finish() nothing is left here; this matters only when the event loop is torn down with
    // the lookup pending. The sockets belong to c-ares, which closes them.
    for (auto& [fd, w] : watches_) w.desc->release();
    watches_.clear();
    if (channel_) ares_destroy(channel_);
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // Starts the lookup; `handler` gets its result on `handlerEx`.
  void begin(asio::any_io_executor handlerEx, asio::any_completion_handler<Completion> handler) {
    handlerEx_ = std::move(handlerEx);
    handler_.emplace(std::move(handler));
    asio::dispatch(strand_, [self = shared_from_this()] { self->start(); });
  }

  // Ends the lookup with "operation was canceled"; the answer, if it arrives, is dropped.
  void cancel() {
    if (done_) return;
    if (!channel_) return fail(ARES_ECANCELLED);
    ares_cancel(channel_);  // completes through resultThunk
    afterProcess();
  }

 private:
  void start() {
    if (done_) return;
    initLibrary();
    ares_options opts{};
    opts.sock_state_cb = &Lookup::sockStateThunk;
    opts.sock_state_cb_data = this;
    opts.timeout = kQueryTimeoutMs;
    opts.tries = kTries;
    // DNS only: no hosts file, and names are asked as given, without search domains.
    char lookups[] = "b";
    opts.lookups = lookups;
    opts.domains = nullptr;
    opts.ndomains = 0;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
    if (int st = ares_init_options(&channel_, &opts, mask); st != ARES_SUCCESS) {
      channel_ = nullptr;
      return fail(st);
    }
    if (int st = ares_set_servers_ports_csv(channel_, server_.c_str()); st != ARES_SUCCESS) return fail(st);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(channel_, hostname_.c_str(), nullptr, &hints, &Lookup::resultThunk, this);
    afterProcess();
  }

  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> desc;
    uint64_t generation = 0;
    bool wantRead = false;
    bool wantWrite = false;
    bool readPending = false;
    bool writePending = false;
  };

  static void sockStateThunk(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Lookup*>(data)->onSockState(fd, readable != 0, writable != 0);
  }

  static void resultThunk(void* arg, int status, int /*timeouts*/, ares_addrinfo* ai) {
    static_cast<Lookup*>(arg)->onResult(status, ai);
  }

  void onSockState(ares_socket_t fd, bool readable, bool writable) {
    if (!readable && !writable) {
      // c-ares is about to close the socket: hand it back before it does.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        it->second.desc->release();
        watches_.erase(it);
      }
      return;
    }
    Watch& w = watches_[fd];
    if (!w.desc) {
      w.desc = std::make_unique<asio::posix::stream_descriptor>(strand_);
      boost::system::error_code ec;
      w.desc->assign(fd, ec);
      w.generation = ++generation_;
    }
    w.wantRead = readable;
    w.wantWrite = writable;
  }

  void onResult(int status, ares_addrinfo* ai) {
    if (done_) {
      if (ai) ares_freeaddrinfo(ai);
      return;
    }
    done_ = true;
    Answers answers;
    if (status == ARES_SUCCESS && ai) {
      for (auto* node = ai->nodes; node; node = node->ai_next) answers.push_back(addressText(node->ai_addr));
    }
    if (ai) ares_freeaddrinfo(ai);
    if (status == ARES_SUCCESS && answers.empty()) status = ARES_ENODATA;
    if (status != ARES_SUCCESS) {
      result_.emplace(lookupError(status));
    } else {
      result_.emplace(std::move(answers));
    }
  }

  Error lookupError(int status) const {
    return Error("lookup " + hostname_ + " on " + server_ + ": " + causeText(status));
  }

  void fail(int status) {
    done_ = true;
    result_.emplace(lookupError(status));
    finish();
  }

  void arm(ares_socket_t fd, Watch& w) {
    auto self = shared_from_this();
    if (w.wantRead && !w.readPending) {
      w.readPending = true;
      w.desc->async_wait(asio::posix::descriptor_base::wait_read,
                         [self, fd, gen = w.generation](boost::system::error_code ec) { self->onReady(fd, gen, true, ec); });
    }
    if (w.wantWrite && !w.writePending) {
      w.writePending = true;
      w.desc->async_wait(asio::posix::descriptor_base::wait_write,
                         [self, fd, gen = w.generation](boost::system::error_code ec) { self->onReady(fd, gen, false, ec); });
    }
  }

  void onReady(ares_socket_t fd, uint64_t generation, bool read, boost::system::error_code ec) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second.generation != generation) return;
    (read ? it->second.readPending : it->second.writePending) = false;
    if (ec || done_) return;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    afterProcess();
  }

  void onTimer(boost::system::error_code ec) {
    if (ec || done_) return;
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    afterProcess();
  }

  void afterProcess() {
    if (done_) return finish();
    for (auto& [fd, w] : watches_) arm(fd, w);
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv)) {
      timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->onTimer(ec); });
    }
  }

  void finish() {
    if (channel_) {
      ares_destroy(channel_);
      channel_ = nullptr;
    }
    for (auto& [fd, w] : watches_) w.desc->release();
    watches_.clear();
    timer_.cancel();
    asio::post(handlerEx_, [h = std::move(*handler_), r = std::move(*result_)]() mutable { std::move(h)(std::move(r)); });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor handlerEx_;
  asio::steady_timer timer_;
  std::string server_;
  std::string hostname_;
  // Boost 1.81's any_completion_handler cannot be move-assigned (the assignment wraps the handler
  // in another one, which recurses when called); it is only ever move-constructed here.
  std::optional<asio::any_completion_handler<Completion>> handler_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
  uint64_t generation_ = 0;
  bool done_ = false;
  std::optional<Result<Answers>> result_;
};

// The initiation of one lookup; a plain function object, so that nothing but the shared lookup is
// copied into the operation.
struct InitiateLookup {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Lookup> lookup) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor handlerEx = asio::get_associated_executor(handler, lookup->strand());
    lookup->begin(std::move(handlerEx), std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Lookup>(lookup)](asio::cancellation_type) {
        if (auto l = weak.lock()) asio::dispatch(l->strand(), [l] { l->cancel(); });
      });
    }
  }
};

}  // namespace

awaitable<Result<Answers>> lookupHost(std::string server, std::string hostname) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, std::move(server), std::move(hostname));
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Completion>(InitiateLookup{},
                                                                                     asio::use_awaitable, lookup);
}

}  // namespace korvane::net
