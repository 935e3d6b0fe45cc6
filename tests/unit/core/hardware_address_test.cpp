/*
 * Checks both directions between hardware addresses and text: octets are formatted as lower-case
 * hex, and text typed by an operator is normalized to that same form or refused. An all-zero
 * address counts as no address in both directions.
 */
#include "core/hardware_address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(HardwareAddress, OctetsAreWrittenAsLowerCaseHexJoinedByColons) {
  EXPECT_EQ(formatHardwareAddress(std::vector<uint8_t>{0x0c, 0x5b, 0x8f, 0x27, 0x9a, 0x64}), "0c:5b:8f:27:9a:64");
  EXPECT_EQ(formatHardwareAddress(std::vector<uint8_t>{0xAB}), "ab");
  // Loopback and point-to-point links report zeros or nothing: they have no address of their own.
  EXPECT_EQ(formatHardwareAddress(std::vector<uint8_t>{0, 0, 0, 0, 0, 0}), "");
  EXPECT_EQ(formatHardwareAddress({}), "");
}

// The number of octets is not fixed at six, as the cases with five and eight show. What counts is
// two hex digits per octet and one kind of separator, colon or dash, with none left at the end.
TEST(HardwareAddress, OperatorTextReadsAsTheCanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"0c:5b:8f:27:9a:64", "0c:5b:8f:27:9a:64"},
      {"0C:5B:8F:27:9A:64", "0c:5b:8f:27:9a:64"},
      {"0c-5b-8f-27-9a-64", "0c:5b:8f:27:9a:64"},
      {"02:00:00:00:00:01:02:03", "02:00:00:00:00:01:02:03"},
      {"00:00:00:00:00:00", nullptr},
      {"0c:5b:8f:27:9a", "0c:5b:8f:27:9a"},
      {"0c:5b-8f:27:9a:64", nullptr},  // one separator throughout
      {"0c5b8f279a64", nullptr},
      {"c:5b:8f:27:9a:64", nullptr},
      {"0c:5b:8f:27:9a:6g", nullptr},
      {"0c:5b:8f:27:9a:64:", nullptr},
      {"0c.5b.8f.27.9a.64", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parseHardwareAddress(c.in);
    if (c.want) {
      EXPECT_EQ(parsed, std::optional<std::string>(c.want)) << c.in;
    } else {
      EXPECT_EQ(parsed, std::nullopt) << c.in;
    }
  }
}

}  // namespace
}  // namespace korvane
