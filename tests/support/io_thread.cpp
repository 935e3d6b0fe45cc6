#include "support/io_thread.hpp"

namespace korvane::loopback {

IoThread::IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

Event::Event(asio::any_io_executor ex) : timer_(std::move(ex), std::chrono::steady_clock::time_point::max()) {}

void Event::set() {
  set_ = true;
  timer_.cancel();
}

awaitable<bool> Event::wait(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!set_ && std::chrono::steady_clock::now() < until) {
    timer_.expires_at(until);
    co_await timer_.async_wait();
  }
  co_return set_;
}

}  // namespace korvane::loopback
