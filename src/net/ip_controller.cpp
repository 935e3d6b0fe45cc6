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

awaitable<Address> IPController::GetPublicIP(Address localIP) {
  {
    std::lock_guard lock(mu_);
    if (auto it = mCache.find(localIP.String()); it != mCache.end()) co_return it->second;
  }
  co_return co_await RenewPublic(localIP);
}

awaitable<Address> IPController::RenewPublic(Address localIP) {
  Address pub = co_await getCurrentOutboundIP(localIP);
  std::lock_guard lock(mu_);
  mCache[localIP.String()] = pub;
  co_return pub;
}

awaitable<Address> IPController::getCurrentOutboundIP(Address localIP) {
  auto client = GetHTTPClientWithCustomDialer(localIP, kProbeTimeout);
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
  co_return Address::parse(trim(*body, kWhitespace));
}

std::vector<Address> IPController::rememberedLocalIPs() {
  std::lock_guard lock(mu_);
  std::vector<Address> out;
  out.reserve(mCache.size());
  for (const auto& [key, pub] : mCache) out.push_back(Address::parse(key));
  return out;
}

awaitable<void> IPController::renewalLoop(std::chrono::steady_clock::duration period) {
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
    for (const auto& ip : rememberedLocalIPs()) {
      co_await RenewPublic(ip);
      bool stop = co_await cancelled();
      if (stop) co_return;
    }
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
