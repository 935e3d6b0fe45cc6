// A proxy port whose process has run out of descriptors: it waits instead of spinning, says so once, and
// serves again as soon as descriptors are free. The port runs in a process of its own whose open-file
// limit is 256, soft and hard.

#include "fixtures.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::proxytest {
namespace {

using namespace std::chrono_literals;

// The port program (child/open_port.cpp) under an open-file limit, with its standard error in a file.
class PortProcess {
 public:
  PortProcess(const std::string& localIP, rlim_t openFiles) {
    char logPath[] = "/tmp/korvane-port-log-XXXXXX";
    int logFd = ::mkstemp(logPath);
    logPath_ = logPath;
    int out[2];
    if (logFd < 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit limit{openFiles, openFiles};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
      ::execl(KORVANE_OPEN_PORT_PROGRAM, KORVANE_OPEN_PORT_PROGRAM, localIP.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(logFd);
    // "<pid> <port>\n" once the port is open.
    std::string line;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    std::istringstream fields(line);
    fields >> reportedPid_ >> port_;
  }

  ~PortProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(logPath_);
  }

  bool running() const { return pid_ > 0 && reportedPid_ == pid_ && port_ != 0; }
  uint16_t port() const { return port_; }

  // User and system CPU time the process has used so far.
  std::chrono::duration<double> cpuTime() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks: utime and stime are the
    // 12th and 13th of them.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) rest >> field;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return std::chrono::duration<double>((utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }

  size_t openDescriptors() const {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator{}));
  }

  std::string log() const {
    std::ifstream in(logPath_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  pid_t reportedPid_ = 0;
  uint16_t port_ = 0;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Descriptors, AFullTableCostsNoCPUAndThePortServesOnceDescriptorsAreFree) {
  constexpr rlim_t kOpenFiles = 256;
  constexpr int kClients = 300;
  Origin origin;
  PortProcess port("127.0.0.2", kOpenFiles);
  ASSERT_TRUE(port.running()) << port.log();

  // A few such clients come and go first. A sanitizer build checks a polymorphic object's type the first
  // time it meets it, through a pipe, which a full table cannot give it; this way it meets the types of
  // a client that leaves while it can (child/open_port.cpp does the same for the out-of-descriptors log).
  for (int i = 0; i < 5; ++i) {
    auto rehearsal = BlockingTcp::connect({"127.0.0.1", port.port()});
    ASSERT_TRUE(rehearsal.send("GET http://x/ HTTP/1.1\r\n"));
    rehearsal.shutdownSend();
    EXPECT_EQ(rehearsal.readToEnd(), "");
  }

  // Clients that stop halfway through their heads, more than the port has descriptors for: the port
  // holds what its table allows, the rest wait in its listen queue.
  std::vector<BlockingTcp> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(BlockingTcp::connect({"127.0.0.1", port.port()}));
    ASSERT_TRUE(clients.back().valid());
    ASSERT_TRUE(clients.back().send("GET http://x/ HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 500 && port.openDescriptors() < kOpenFiles - 8; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(port.openDescriptors(), kOpenFiles - 8) << "the table did not fill";

  // A loop that retried accepting at once would burn a core here.
  auto before = port.cpuTime();
  std::this_thread::sleep_for(3s);
  auto used = port.cpuTime() - before;
  EXPECT_LT(used.count(), 0.3) << "CPU seconds used in 3 s with a full table";

  clients.clear();
  auto got = curl({"--noproxy", "", "--proxy", "http://127.0.0.1:" + std::to_string(port.port()), origin.url("/peer")});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(got.out, "127.0.0.2");
  std::string log = port.log();
  EXPECT_EQ(count(log, "accepting paused error too many open files"), 1u) << log;
}

}  // namespace
}  // namespace korvane::proxytest
