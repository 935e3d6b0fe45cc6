/*
 * Converts hardware addresses between octets and text. Parsing checks the shape, decodes the
 * octets and formats them again, so each accepted spelling of an address yields the same string.
 */
#include "core/hardware_address.hpp"

#include <algorithm>
#include <vector>

namespace korvane {
namespace {

constexpr size_t kMaxOctets = 32;

// Setting bit 0x20 folds upper case to lower. Digits are tested first, and -1 marks anything else.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string formatHardwareAddress(std::span<const uint8_t> octets) {
  if (std::all_of(octets.begin(), octets.end(), [](uint8_t o) { return o == 0; })) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t o : octets) {
    if (!out.empty()) out += ':';
    out += kDigits[o >> 4];
    out += kDigits[o & 0xf];
  }
  return out;
}

std::optional<std::string> parseHardwareAddress(std::string_view text) {
  // "aa:bb:cc" is 3 octets of 2 digits, each but the first led by a separator.
  if (text.size() < 2 || (text.size() + 1) % 3 != 0 || (text.size() + 1) / 3 > kMaxOctets) return std::nullopt;
  // The first separator sets the one all others must match, so mixing ":" and "-" is refused.
  const char separator = text.size() > 2 ? text[2] : ':';
  if (separator != ':' && separator != '-') return std::nullopt;
  std::vector<uint8_t> octets;
  for (size_t i = 0; i < text.size(); i += 3) {
    if (i > 0 && text[i - 1] != separator) return std::nullopt;
    int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    octets.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  std::string canonical = formatHardwareAddress(octets);
  // Empty here means all octets were zero, as the length check ensures at least one.
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

}  // namespace korvane
