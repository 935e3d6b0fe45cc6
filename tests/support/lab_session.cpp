#include "support/lab_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::labtest {

namespace json = boost::json;

LabState& lab() {
  static LabState state;
  return state;
}

Output run(const std::string& cmd) {
  Output result;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  int status = ::pclose(pipe);
  result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Output labctl(const std::string& args) { return run(std::string(KORVANE_SOURCE_DIR) + "/lab/labctl " + args); }

json::value labJSON(const std::string& args) {
  auto r = labctl(args);
  EXPECT_EQ(r.rc, 0) << "labctl " << args;
  boost::system::error_code ec;
  auto v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << "labctl " << args << ": " << r.out;
  return v;
}

namespace {

// Where the lab cannot run, the tests skip with the reason; under CI they fail instead, since CI
// runs as root and must exercise them.
void cannotRun(const std::string& why) {
  auto& L = lab();
  (std::getenv("CI") && *std::getenv("CI") ? L.failure : L.unavailable) = why;
}

// A failure to enter shows in every test rather than letting them run in the wrong namespace.
void enterHostNamespace() {
  auto& L = lab();
  const std::string ns = "/run/netns/" + L.prefix + "-host";
  int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) L.failure = "cannot enter " + ns + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int runInLab(int argc, char** argv, const LabOptions& options) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  auto& L = lab();
  if (::geteuid() != 0) {
    cannotRun("the lab needs root (network namespaces)");
    return RUN_ALL_TESTS();
  }
  L.prefix = std::string("kv") + options.letter + std::to_string(::getpid());
  ::setenv("LAB_PREFIX", L.prefix.c_str(), 1);
  auto up = labctl("up --modems " + std::to_string(options.modems) + (options.ipv6 ? " --ipv6" : ""));
  if (up.rc == 77) {
    cannotRun("this machine cannot run the lab; lab/labctl check says why");
    return RUN_ALL_TESTS();
  }
  boost::system::error_code ec;
  auto status = json::parse(up.out, ec);
  if (up.rc != 0 || ec || !status.is_object()) {
    L.failure = "lab/labctl up failed: " + up.out;
    labctl("down");
    return RUN_ALL_TESTS();
  }
  L.status = status.as_object();
  if (options.prepare) options.prepare();

  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    enterHostNamespace();
    std::exit(options.runTests());
  }
  int childStatus = 0;
  if (child > 0) ::waitpid(child, &childStatus, 0);
  labctl("down");
  return child > 0 && WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 1;
}

}  // namespace korvane::labtest
