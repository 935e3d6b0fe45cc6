/*
 * Checks how log operands are joined, how a line is stamped, and that lines written at the same
 * time do not mix. The output tests read stderr through a capture, which has to start before the
 * first line is written and end after the last writer is joined.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace korvane::log {
namespace {

TEST(Log, OperandsAreSeparatedBySingleBlanks) {
  // The separator is added even after an operand that ends in a blank, hence two blanks before
  // 10001.
  EXPECT_EQ(join("cannot open port ", 10001, "address in use"), "cannot open port  10001 address in use");
  EXPECT_EQ(join("Started API server at port", 9876u), "Started API server at port 9876");
  EXPECT_EQ(join(), "");
}

TEST(Log, LineStartsWithLocalDateAndTime) {
  testing::internal::CaptureStderr();
  Println("no internet connection for ip", "192.168.8.100");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d no internet connection for ip 192\.168\.8\.100\n)")))
      << out;
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Println("thread", t, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStderr();
  // The back-reference wants one letter 100 times over, so bytes of another thread inside the line
  // break the match.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) ([a-h])\2{99})");
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Number and letter come from the same call: thread 3 must have written d.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
    pos = end + 1;
  }
  EXPECT_EQ(count, 8u * 200u);
}

}  // namespace
}  // namespace korvane::log
