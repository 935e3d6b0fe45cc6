/*
 * Answers which public address a local address has by asking an echo service over a connection
 * bound to it, and keeps the answers in memory. A lookup returns the remembered value or falls
 * through to a probe, whose result is stored with its time. A background loop repeats the probes
 * through the same path, so callers and the loop share both maps under one mutex, which is never
 * held while a probe is awaited.
 */
#include "net/ip_controller.hpp"

#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "net/netutils.hpp"

#include <string_view>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 2000ms;
// An address is a few dozen bytes; anything far longer (a portal's page) is not one.
constexpr size_t kEchoBodyLimit = 64 * 1024;

}  // namespace

awaitable<Address> IPController::GetPublicIP(Address localIP, int32_t deviceID) {
  {
    std::lock_guard lock(mu_);
    // A remembered empty address is a hit too: after a failed probe, callers get it back without
    // waiting until a renewal replaces it.
    if (auto it = mCache.find({deviceID, localIP.String()}); it != mCache.end()) co_return it->second;
  }
  co_return co_await RenewPublic(localIP, deviceID);
}

awaitable<Address> IPController::RenewPublic(Address localIP, int32_t deviceID) {
  // The probe finishes before the lock is taken; a mutex held across a suspension would block
  // other threads and might be released on the wrong one.
  Address pub = co_await getCurrentOutboundIP(localIP, deviceID);
  std::lock_guard lock(mu_);
  // A failure overwrites an earlier good address, and its time is recorded as well, so a
  // measurement time alone does not prove success.
  mCache[{deviceID, localIP.String()}] = pub;
  measuredAt_[{deviceID, localIP.String()}] = std::chrono::system_clock::now();
  co_return pub;
}

std::optional<std::chrono::system_clock::time_point> IPController::MeasuredAt(const Address& localIP, int32_t deviceID) {
  std::lock_guard lock(mu_);
  auto it = measuredAt_.find({deviceID, localIP.String()});
  if (it == measuredAt_.end()) return std::nullopt;
  return it->second;
}

awaitable<Address> IPController::getCurrentOutboundIP(Address localIP, int32_t deviceID) {
  auto client = GetHTTPClientWithCustomDialer(localIP, kProbeTimeout, deviceID);
  http::Request request;
  request.url = GetSettings().publicIPEchoURL;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    log::Println("no internet connection for ip", localIP.String());
    co_return Address{};
  }
  if ((*response)->status != 200) co_return Address{};
  auto body = co_await (*response)->readAll(kEchoBodyLimit);
  if (!body) co_return Address{};
  // Trimming lets an answer that ends in a newline parse; text that is no address yields the empty
  // one.
  co_return Address::parse(trim(*body, kWhitespace));
}

std::vector<std::pair<int32_t, Address>> IPController::rememberedLocalIPs() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int32_t, Address>> out;
  out.reserve(mCache.size());
  for (const auto& [key, pub] : mCache) out.emplace_back(key.first, Address::parse(key.second));
  return out;
}

awaitable<void> IPController::renewalLoop(std::chrono::steady_clock::duration period) {
  // Cancellation must not throw out of an await here; the loop checks for it after each wait and
  // each probe.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancelled = []() -> awaitable<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };
  Timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait();
    if (ec) co_return;
    // Works on a copy, since each renewal locks and writes the map being listed.
    for (const auto& [deviceID, ip] : rememberedLocalIPs()) {
      co_await RenewPublic(ip, deviceID);
      bool stop = co_await cancelled();
      if (stop) co_return;
    }
    // With a 60 s period, a pass due at 60 that ends at 200 moves this to 120, then 180: the next
    // pass starts at once, the following one at 240.
    next += period;
    // Like a ticker that keeps one pending tick: after an overrun the next pass starts at once, and
    // the one after it keeps to the original rhythm.
    auto now = std::chrono::steady_clock::now();
    while (next + period <= now) next += period;
  }
}

IPController& GetIPController() {
  // Created once, on first use, and never destroyed: the renewal task refers to it until the process ends.
  static IPController* controller = [] {
    auto* c = new IPController();
    asio::co_spawn(asio::make_strand(ioContext()), c->renewalLoop(IPController::kRenewalPeriod), LogFailure{"public address renewal"});
    return c;
  }();
  return *controller;
}

}  // namespace korvane::net
