/*
 * Runs API servers on the process event loop in a second thread, while the main thread runs the
 * tests as their client. Before that thread starts, main() tries to move the process into a new
 * network namespace and records whether it worked; tests that create links or registry entries
 * check this first. Order matters here: unshare moves only the calling thread, and threads started
 * later inherit its namespace.
 */
#include "fixture.hpp"

#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace korvane::api::test {

namespace {

bool& isolation() {
  static bool value = false;
  return value;
}

// ASSERT_EQ returns only from this helper, so a caller goes on to its next command after a
// failure.
void shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

}  // namespace

bool isolated() { return isolation(); }

const EmbeddedFile kTestTree[8] = {
    {"dist/index.html", "<!doctype html><title>Test page</title>"},
    {"dist/.keep", ""},
    {"dist/assets/app.js", "console.log('app')"},
    {"dist/assets/style.css", "body{}"},
    {"dist/assets/logo.svg", "<svg/>"},
    {"dist/docs/index.html", "<p>docs</p>"},
    {"dist/blob", std::string_view("\x00\x01\x02", 3)},
    {"secret.txt", "outside the page"},
};

uint16_t startServer(ServerLimits limits) {
  // Port 0 lets the kernel pick a free port, so several servers can run side by side.
  auto acceptor = listenAPI(ioContext().get_executor(), 0);
  EXPECT_TRUE(acceptor.ok());
  // Read before the acceptor is moved into the server task below.
  uint16_t p = acceptor->local_endpoint().port();
  auto handler = newAPIHandler(*FileTree(kTestTree).Sub("dist"));
  asio::co_spawn(ioContext(), serveAPI(std::move(*acceptor), handler, limits), [](std::exception_ptr, Error e) {
    ADD_FAILURE() << "test server stopped: " << e.text();
  });
  return p;
}

uint16_t serverPort() {
  // The static starts the server on the first call only; later calls share it and its default
  // limits.
  static const uint16_t port = startServer({});
  return port;
}

void addAdapter(int id, const std::string& name, const std::string& address, const std::string& gateway) {
  std::string peer = name + "p";
  // The peer's name is one character longer, and Linux allows 15, so `name` may have at most 14.
  shell("ip link add " + name + " index " + std::to_string(id) + " type veth peer name " + peer);
  shell("ip link set " + name + " up && ip link set " + peer + " up");
  shell("ip addr add " + address + "/24 dev " + name);
  // Needs the link up and the address set first, since the gateway is reached through that /24.
  shell("ip route add default via " + gateway + " dev " + name);
}

// Deleting one end of a veth pair deletes the peer too, along with addresses and routes.
void removeAdapter(const std::string& name) { shell("ip link del " + name); }

}  // namespace korvane::api::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests start the program again instead of forking a copy of its running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!GTEST_FLAG_GET(list_tests) && geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    // Before any thread exists, so every thread of the program lives in the new namespace.
    korvane::api::test::isolation() = std::system("ip link set lo up") == 0;
  }
  // The process event loop, where the servers and the handlers' tasks run.
  auto work = boost::asio::make_work_guard(korvane::ioContext());
  // The work guard keeps run() from returning while no server has been started yet.
  std::thread loop([] { korvane::ioContext().run(); });
  int result = RUN_ALL_TESTS();
  work.reset();
  // The servers still wait for connections, so without stop() run() would not return and join()
  // would hang.
  korvane::ioContext().stop();
  loop.join();
  return result;
}
