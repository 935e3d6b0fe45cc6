#pragma once
// A lab of the test program's own (lab/README.md) for tests that must see the lab's links as a modem
// farm. runInLab() brings the lab up, forks before any thread exists a child that enters the lab's
// host namespace and runs the tests there, and always tears the lab down in the parent, whichever way
// the child ended (a failed assertion, a crash, a sanitizer abort).

#include <boost/json.hpp>

#include <functional>
#include <string>

namespace korvane::labtest {

struct LabState {
  std::string prefix;       // LAB_PREFIX of this program's lab
  std::string unavailable;  // why the lab cannot run on this machine: the tests skip
  std::string failure;      // why the lab did not come up: the tests fail
  boost::json::object status;
};

// The lab of this process; filled in by runInLab().
LabState& lab();

struct Output {
  int rc = -1;
  std::string out;
};

// Runs a shell command and returns its exit code and standard output.
Output run(const std::string& cmd);

// One lab/labctl command for this program's lab; its standard output.
Output labctl(const std::string& args);

// A labctl command whose output is JSON; a failed command or unreadable answer fails the test.
boost::json::value labJSON(const std::string& args);

struct LabOptions {
  char letter = 'x';  // the prefix is "kv<letter><pid>"
  int modems = 2;
  bool ipv6 = false;
  // In the parent once the lab is up, before the fork (e.g. spawning simulators in the lab's
  // namespaces); may set lab().failure.
  std::function<void()> prepare = nullptr;
  // In the child, inside the lab's host namespace: starts what the tests need and runs them.
  std::function<int()> runTests = nullptr;
};

// The whole main() of a lab test program after its own declarations; returns its exit code.
int runInLab(int argc, char** argv, const LabOptions& options);

}  // namespace korvane::labtest
