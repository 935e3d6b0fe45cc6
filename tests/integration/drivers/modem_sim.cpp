/*
 * Runs the Python modem simulator as a child process and gives tests a handle on it. The
 * constructor creates the record file, passes its path and the listen address to the child, and
 * blocks on a pipe until the child reports its port, which the endpoint and the control channel
 * then use. Recorded requests come from reading that file, while configuration and state travel
 * over short HTTP exchanges on raw sockets. The destructor ends the child before it removes the
 * file.
 */
#include "modem_sim.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <strings.h>

extern char** environ;

namespace korvane::testing {
namespace {

// Collects six bits per character and emits a byte whenever eight are there. "TWE=" gives 19, 22
// and 4: after 22 there are 12 bits, so 77 ('M') goes out and 4 stay; after 4 there are 10, so 97
// ('a') goes out and the last 2 are dropped.
std::string decodeBase64(std::string_view text) {
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;  // padding
    // Bits already emitted are not cleared: they move up and fall off the unsigned value, and the
    // 0xff mask below hides the rest.
    group = group << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(group >> bits & 0xff);
    }
  }
  return out;
}

// Takes a dotted IPv4 address only; a host name such as "localhost" throws, as inet_pton resolves
// nothing.
sockaddr_in loopbackAddress(const std::string& host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + host);
  return sa;
}

// Reads one byte at a time so that nothing after the newline is consumed. End of file or a read
// error returns what has come so far.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  // The sizes are compared first because strncasecmp looks at n.size() characters only: a header
  // "Content" would otherwise match a search for "Content-Type".
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) values.push_back(v);
  return values;
}

std::string nextLoopbackHost() {
  // The counter lives as long as the process, so tests in one run do not share an address.
  static std::atomic<int> next{20};
  return "127.0.0." + std::to_string(next++);
}

uint16_t closedPort(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopbackAddress(host, 0);
  socklen_t len = sizeof sa;
  // Binding to port 0 makes the kernel choose a free port, and getsockname writes it back into sa
  // in network byte order. Without a listen call the port accepts no connections.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("cannot bind " + host);
  close(fd);
  return ntohs(sa.sin_port);
}

ModemSim::ModemSim(Options options) : host_(options.host) {
  std::string pathTemplate = (std::filesystem::temp_directory_path() / "korvane-modem-sim-XXXXXX").string();
  // mkstemp replaces the X's in the string itself, so the path is copied to recordPath_ only
  // afterwards.
  int recordFd = mkstemp(pathTemplate.data());
  if (recordFd < 0) throw std::runtime_error("cannot create the record file");
  close(recordFd);
  recordPath_ = pathTemplate;

  std::vector<std::string> args = {"python3", KORVANE_MODEM_SIM, "--model", options.model, "--listen",
                                   host_ + ":" + std::to_string(options.port), "--record", recordPath_,
                                   "--reconnect-delay", std::to_string(options.reconnectDelay)};
  for (const auto& f : options.fail) args.insert(args.end(), {"--fail", f});
  if (!options.onReset.empty()) args.insert(args.end(), {"--on-reset", options.onReset});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end: otherwise readLine would never see end of
  // file if the child exits without printing a line.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the modem simulator");
  }
  // The simulator says where it listens once it does; an early exit reads as an empty line.
  std::string ready = readLine(out[0]);
  close(out[0]);
  constexpr std::string_view prefix = "listening ";
  if (!ready.starts_with(prefix)) {
    // A constructor that throws gets no destructor call, so the child is ended and reaped here.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the modem simulator did not start: " + ready);
  }
  port_ = static_cast<uint16_t>(std::stoi(ready.substr(ready.rfind(':') + 1)));
}

ModemSim::~ModemSim() {
  kill(pid_, SIGTERM);
  // Waits until the child is gone, so it can no longer write to the record when the file is
  // removed.
  waitpid(pid_, nullptr, 0);
  std::filesystem::remove(recordPath_);
}

std::string ModemSim::endpoint() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> ModemSim::requests() const {
  std::vector<RecordedRequest> out;
  // The file is read afresh on each call, so a count taken earlier serves as an index into a
  // later, longer list.
  std::ifstream in(recordPath_);
  for (std::string line; std::getline(in, line);) {
    auto entry = boost::json::parse(line).as_object();
    RecordedRequest r;
    r.method = entry.at("method").as_string();
    r.path = entry.at("path").as_string();
    r.query = entry.at("query").as_string();
    for (const auto& h : entry.at("headers").as_array())
      r.headers.emplace_back(h.as_array().at(0).as_string(), h.as_array().at(1).as_string());
    // The record holds the body as Base64; decoding it lets tests compare the bytes that were
    // sent.
    r.body = decodeBase64(entry.at("body").as_string());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> ModemSim::lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.line());
  return out;
}

void ModemSim::configure(std::string_view json) {
  std::string reply = control("POST", "/__sim/config", json);
  // A failed assertion returns from this function only; the calling test is marked failed but runs
  // on.
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

boost::json::object ModemSim::state() const {
  std::string reply = control("GET", "/__sim/state", "");
  return boost::json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).as_object();
}

// One blocking exchange on a connection of its own: the test's control channel, apart from the
// client under test.
std::string ModemSim::control(std::string_view method, std::string_view path, std::string_view body) const {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopbackAddress(host_, port_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the modem simulator");
  }
  // "Connection: close" asks the simulator to hang up after its reply, which is what ends the read
  // loop below.
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: sim\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  // write may take only part of the request, so the loop goes on from the first unsent byte.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

}  // namespace korvane::testing
