#include "net/dns.hpp"

#include "net/resolver_socket.hpp"

#include <ares.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::net {
namespace {

using Answers = std::vector<std::string>;
using Completion = void(Result<Answers>);
using Strand = asio::strand<asio::any_io_executor>;

// Per query and attempt; with two attempts an unanswered lookup gives up after about six seconds
// (c-ares doubles the wait for the second round).
constexpr int kQueryTimeoutMs = 2000;
constexpr int kTries = 2;

void initLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

std::string aresCauseText(int status) {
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

Error lookupError(const std::string& hostname, const std::string& server, int status) {
  return Error("lookup " + hostname + " on " + server + ": " + aresCauseText(status));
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

Result<Answers> answersOf(int status, ares_addrinfo* ai, const std::string& hostname, const std::string& server) {
  Answers answers;
  if (status == ARES_SUCCESS && ai) {
    for (auto* node = ai->nodes; node; node = node->ai_next) answers.push_back(addressText(node->ai_addr));
  }
  if (status == ARES_SUCCESS && answers.empty()) status = ARES_ENODATA;
  if (status != ARES_SUCCESS) return lookupError(hostname, server, status);
  return answers;
}

// One lookup's caller: where its result goes, delivered at most once.
class Query {
 public:
  Query(std::string hostname, asio::any_io_executor handlerExecutor, asio::any_completion_handler<Completion> handler)
      : hostname_(std::move(hostname)), handlerExecutor_(std::move(handlerExecutor)), handler_(std::move(handler)) {}

  const std::string& hostname() const { return hostname_; }
  bool waiting() const { return handler_.has_value(); }

  // Hands `result` to the caller on the caller's executor; later calls do nothing.
  void complete(Result<Answers> result) {
    if (!handler_) return;
    asio::post(handlerExecutor_,
               [h = std::move(*handler_), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    handler_.reset();
  }

 private:
  std::string hostname_;
  asio::any_io_executor handlerExecutor_;
  // Boost 1.81's any_completion_handler cannot be move-assigned (the assignment wraps the handler in
  // another one, which recurses when called); it is only ever move-constructed here.
  std::optional<asio::any_completion_handler<Completion>> handler_;
};

// One c-ares channel that asks one DNS server, driven from the event loop, and shared by every lookup
// sent to that server through that interface (ResolverChannels below).
//
// Who owns what:
// - The channel object is shared. The event loop's channel list holds it, a caller holds it while its
//   lookup runs, and every wait the channel has pending (a socket watch, the retry timer) holds it too.
//   When the last one lets go, the destructor destroys the c-ares channel, which closes the sockets.
// - c-ares closes the channel's sockets itself whenever no query is left in flight, so an idle channel
//   holds no socket, and the next lookup asks from a new one.
// - Everything that touches the c-ares channel runs on the object's strand. c-ares calls back only from
//   inside the ares_* calls made here, so the `this` it is handed is alive whenever it calls.
// - A query in flight is held by c-ares: its callback runs exactly once, with ARES_ECANCELLED or
//   ARES_EDESTRUCTION when the query is cancelled or the channel destroyed, and takes the query back.
//   The query holds its caller's completion, and nothing holds the channel but the caller and the waits,
//   so no reference cycle keeps a channel alive.
// - The sockets are c-ares's. A watch borrows one and is released when c-ares says it will close it.
class ResolverChannel : public std::enable_shared_from_this<ResolverChannel> {
 public:
  // A channel that asks only `server` ("address:port"), over UDP and, for truncated answers, TCP; no hosts
  // file and no search domains.
  // Fails with the c-ares status.
  static std::pair<std::shared_ptr<ResolverChannel>, int> open(const asio::any_io_executor& executor,
                                                               const std::string& server, std::string interfaceName) {
    initLibrary();
    auto channel = std::shared_ptr<ResolverChannel>(new ResolverChannel(executor, server, std::move(interfaceName)));
    const int status = channel->init();
    if (status != ARES_SUCCESS) return {nullptr, status};
    return {std::move(channel), ARES_SUCCESS};
  }

  ~ResolverChannel() {
    // Only when the event loop is torn down can a caller still wait here; nothing is delivered then.
    closing_ = true;
    // Reports every open socket as closing (releasing its watch) before c-ares closes it, and ends every
    // query in flight.
    if (channel_) ares_destroy(channel_);
  }

  Strand& strand() { return strand_; }

  // Asks for the A and AAAA records of the query's name. On the strand.
  void start(std::shared_ptr<Query> query) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ++waiting_;
    const std::string& hostname = query->hostname();
    // c-ares holds one reference to the query until its callback runs.
    ares_getaddrinfo(channel_, hostname.c_str(), nullptr, &hints, &ResolverChannel::onResult,
                     new InFlight{this, std::move(query)});
    afterProcess();
  }

  // Ends the query's lookup with "operation was canceled"; an answer arriving later is dropped. With no
  // other lookup waiting, the channel stops asking, which closes its sockets at once. On the strand.
  void cancel(const std::shared_ptr<Query>& query) {
    if (!query->waiting()) return;
    query->complete(lookupError(query->hostname(), server_, ARES_ECANCELLED));
    if (--waiting_ > 0) return;
    ares_cancel(channel_);
    afterProcess();
  }

 private:
  struct InFlight {
    ResolverChannel* channel;
    std::shared_ptr<Query> query;
  };

  using Readiness = ResolverSocketWatch::Readiness;

  // One of c-ares's sockets: for reading and for writing, whether c-ares wants to know and whether a wait
  // is pending.
  struct Watch {
    struct Direction {
      bool wanted = false;
      bool armed = false;
    };
    explicit Watch(const asio::any_io_executor& ex, ares_socket_t fd) : socket(ex, fd) {}
    Direction& direction(Readiness readiness) { return readiness == Readiness::Read ? read : write; }

    ResolverSocketWatch socket;
    Direction read;
    Direction write;
    bool released = false;
  };

  ResolverChannel(const asio::any_io_executor& executor, std::string server, std::string interfaceName)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        server_(std::move(server)),
        interfaceName_(std::move(interfaceName)) {}

  int init() {
    ares_options opts{};
    opts.sock_state_cb = &ResolverChannel::onSocketState;
    opts.sock_state_cb_data = this;
    opts.timeout = kQueryTimeoutMs;
    opts.tries = kTries;
    // DNS only: no hosts file, and names are asked as given, without search domains.
    char lookups[] = "b";
    opts.lookups = lookups;
    opts.domains = nullptr;
    opts.ndomains = 0;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
#ifdef ARES_OPT_QUERY_CACHE
    // Later c-ares releases keep answers for their TTL unless told not to; every lookup must ask the
    // server, so that a modem's DNS sees each one.
    opts.qcache_max_ttl = 0;
    mask |= ARES_OPT_QUERY_CACHE;
#endif
    if (int st = ares_init_options(&channel_, &opts, mask); st != ARES_SUCCESS) {
      channel_ = nullptr;
      return st;
    }
    // c-ares ties every socket it opens to the interface before it connects; where that is refused,
    // it goes on untied and the routing table decides.
    if (!interfaceName_.empty()) ares_set_local_dev(channel_, interfaceName_.c_str());
    return ares_set_servers_ports_csv(channel_, server_.c_str());
  }

  static void onSocketState(void* self, ares_socket_t fd, int readable, int writable) {
    static_cast<ResolverChannel*>(self)->socketState(fd, readable != 0, writable != 0);
  }

  static void onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* ai) {
    std::unique_ptr<InFlight> held(static_cast<InFlight*>(arg));
    held->channel->result(*held->query, status, ai);
    if (ai) ares_freeaddrinfo(ai);
  }

  void socketState(ares_socket_t fd, bool readable, bool writable) {
    if (!readable && !writable) {
      // c-ares is about to close the socket: hand it back first.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        it->second->released = true;
        it->second->socket.release();
        watches_.erase(it);
      }
      return;
    }
    auto& watch = watches_[fd];
    if (!watch) watch = std::make_shared<Watch>(strand_, fd);
    watch->read.wanted = readable;
    watch->write.wanted = writable;
  }

  void result(Query& query, int status, ares_addrinfo* ai) {
    if (closing_ || !query.waiting()) return;  // a cancelled query's caller has its answer already
    --waiting_;
    query.complete(answersOf(status, ai, query.hostname(), server_));
  }

  // After every call into c-ares: wait on what it wants watched, and wake it for its next time-out.
  void afterProcess() {
    for (auto& [fd, watch] : watches_) arm(fd, watch);
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->afterProcess();
    });
  }

  void arm(ares_socket_t fd, const std::shared_ptr<Watch>& watch) {
    for (Readiness readiness : {Readiness::Read, Readiness::Write}) {
      Watch::Direction& direction = watch->direction(readiness);
      if (!direction.wanted || direction.armed) continue;
      direction.armed = true;
      watch->socket.wait(readiness, [self = shared_from_this(), fd, watch, readiness](boost::system::error_code ec) {
        watch->direction(readiness).armed = false;
        self->ready(fd, *watch, ec, readiness);
      });
    }
  }

  void ready(ares_socket_t fd, const Watch& watch, boost::system::error_code ec, Readiness readiness) {
    // A released watch belongs to a socket c-ares has closed; its number may already name a new one.
    if (ec || watch.released) return;
    const bool readable = readiness == Readiness::Read;
    ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, readable ? ARES_SOCKET_BAD : fd);
    afterProcess();
  }

  Strand strand_;
  asio::steady_timer timer_;
  std::string server_;
  std::string interfaceName_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  // Lookups whose caller still waits for an answer.
  size_t waiting_ = 0;
  bool closing_ = false;
};

// The initiation of one lookup; a plain function object, so that nothing but the channel and the name is
// copied into the operation.
struct InitiateLookup {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<ResolverChannel> channel, std::string hostname) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor handlerExecutor = asio::get_associated_executor(handler, channel->strand());
    auto query = std::make_shared<Query>(std::move(hostname), std::move(handlerExecutor), std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weakChannel = std::weak_ptr<ResolverChannel>(channel),
                   weakQuery = std::weak_ptr<Query>(query)](asio::cancellation_type) {
        auto channel = weakChannel.lock();
        if (!channel) return;
        asio::dispatch(channel->strand(), [channel, weakQuery] {
          if (auto q = weakQuery.lock()) channel->cancel(q);
        });
      });
    }
    asio::dispatch(channel->strand(), [channel, query] { channel->start(query); });
  }
};

// The event loop under a caller's strand: a channel serves many callers, so it runs on a strand of its own
// rather than on the first caller's.
asio::any_io_executor loopOf(const asio::any_io_executor& executor) {
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return executor;
}

// The channels of one event loop, one per DNS server and interface, opened at their first lookup: setting
// a channel up (reading the system's resolver files, seeding its random source) costs far more than the
// query itself. They go with the event loop, before its reactor does.
class ResolverChannels : public asio::execution_context::service {
 public:
  using key_type = ResolverChannels;
  static inline asio::execution_context::id id;

  explicit ResolverChannels(asio::execution_context& context) : service(context) {}

  // The channel for `server` through `interfaceName`; fails with the c-ares status.
  std::pair<std::shared_ptr<ResolverChannel>, int> channelFor(const asio::any_io_executor& executor,
                                                              const std::string& server,
                                                              const std::string& interfaceName) {
    const Key key{server, interfaceName};
    {
      std::lock_guard lock(mu_);
      if (auto it = channels_.find(key); it != channels_.end()) return {it->second, ARES_SUCCESS};
    }
    auto opened = ResolverChannel::open(loopOf(executor), server, interfaceName);
    if (!opened.first) return opened;
    std::vector<std::shared_ptr<ResolverChannel>> unused;
    std::lock_guard lock(mu_);
    // Servers come and go with modems: past a handful, channels no lookup holds are let go.
    if (channels_.size() >= kKeptIdle) unused = takeUnused();
    auto it = channels_.try_emplace(key, opened.first).first;
    return {it->second, ARES_SUCCESS};
  }

 private:
  using Key = std::pair<std::string, std::string>;
  static constexpr size_t kKeptIdle = 32;

  std::vector<std::shared_ptr<ResolverChannel>> takeUnused() {
    std::vector<std::shared_ptr<ResolverChannel>> unused;
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (it->second.use_count() > 1) {
        ++it;
        continue;
      }
      unused.push_back(std::move(it->second));
      it = channels_.erase(it);
    }
    return unused;
  }

  void shutdown() override {
    std::map<Key, std::shared_ptr<ResolverChannel>> closing;
    std::lock_guard lock(mu_);
    closing.swap(channels_);
  }

  std::mutex mu_;
  std::map<Key, std::shared_ptr<ResolverChannel>> channels_;
};

}  // namespace

awaitable<Result<Answers>> lookupHost(std::string server, std::string hostname, std::string interfaceName) {
  // The answer comes from this server only: the channel asks no other, and keeps no answer for the next
  // lookup.
  auto executor = co_await asio::this_coro::executor;
  auto& channels = asio::use_service<ResolverChannels>(asio::query(executor, asio::execution::context));
  auto [channel, status] = channels.channelFor(executor, server, interfaceName);
  if (!channel) co_return lookupError(hostname, server, status);
  // Held here until the answer is in.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Completion>(
      InitiateLookup{}, asio::use_awaitable, channel, std::move(hostname));
}

}  // namespace korvane::net
