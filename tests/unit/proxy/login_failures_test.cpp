/*
 * Checks the text of failed-login lines and how their number is limited. The log hands each
 * finished line to a callback, here one that collects them in a vector, and the flood test passes
 * its own time points, so hours go by without waiting.
 */
#include "proxy/login_failures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::proxy {
namespace {

using namespace std::chrono_literals;

TEST(FailedLoginLog, EachLineNamesThePortTheClientAndTheProtocol) {
  std::vector<std::string> lines;
  FailedLoginLog log([&](const std::string& line) { lines.push_back(line); });
  log.note(10001, Address::parse("192.0.2.7"), "http");
  log.note(20001, Address::parse("2001:db8::7"), "socks5");
  EXPECT_EQ(lines, (std::vector<std::string>{"failed proxy login at port 10001 from 192.0.2.7 over http",
                                              "failed proxy login at port 20001 from 2001:db8::7 over socks5"}));
}

TEST(FailedLoginLog, AFloodIsRationedAndTheNextLineCountsWhatWentUnlogged) {
  std::vector<std::string> lines;
  // A burst of 3 lines, then one more earned per 10 seconds.
  FailedLoginLog log([&](const std::string& line) { lines.push_back(line); }, 3, 10s);
  const auto t0 = FailedLoginLog::Clock::now();
  const Address client = Address::parse("192.0.2.7");

  for (int i = 0; i < 50; ++i) log.note(10001, client, "http", t0);
  EXPECT_EQ(lines.size(), 3u) << "the burst, then nothing";

  log.note(10001, client, "http", t0 + 5s);
  EXPECT_EQ(lines.size(), 3u) << "half a line earned";
  // Of the first 50 failures 3 were logged and 47 were not; the one at 5 seconds makes 48, which
  // this line reports.
  log.note(10001, client, "http", t0 + 10s);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "failed proxy login at port 10001 from 192.0.2.7 over http (48 more failed logins not logged)");

  // A quiet spell earns the whole burst back, and no more than that.
  for (int i = 0; i < 10; ++i) log.note(10001, client, "socks5", t0 + 1h);
  // Ten failures after an hour add 3 lines to the 4 present. The first has no suffix because the
  // count of 48 was already reported; the other 7 failures wait for the next line.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "failed proxy login at port 10001 from 192.0.2.7 over socks5");
  log.note(10001, client, "socks5", t0 + 1h + 10s);
  EXPECT_EQ(lines.back(), "failed proxy login at port 10001 from 192.0.2.7 over socks5 (7 more failed logins not logged)");
}

}  // namespace
}  // namespace korvane::proxy
