/*
 * Converts IP addresses between raw bytes, text and Asio's type. A non-empty value has size_ 4 or
 * 16, and input that is no address gives the default value with size_ 0. An IPv4 address may sit
 * in either size, so isIPv4 also looks for the mapped prefix, and to4, toAsio and String rely on
 * it before they take the last four bytes of a 16-byte value.
 */
#include "core/address.hpp"

// inet_pton and the address families, from the platform's socket headers (arpa/inet.h, ws2tcpip.h).
#include <boost/asio/detail/socket_types.hpp>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace korvane {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string formatIPv4(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952 section 4: lower-case hex without leading zeros; the longest run of two or more zero
// groups (the first one on a tie) becomes "::".
std::string formatIPv6(const uint8_t* b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, and prints as 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0; a start of -1 matches no index in the loop below.
  if (bestLen < 2) bestStart = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i makes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // No separator goes at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace

Address Address::fromBytes(std::span<const uint8_t> bytes) {
  Address a;
  if (bytes.size() != 4 && bytes.size() != 16) return a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  a.size_ = bytes.size();
  return a;
}

Address Address::parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return fromBytes(std::span<const uint8_t>(buf, 4)).to16();
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return fromBytes(std::span<const uint8_t>(buf, 16));
  return {};
}

Address Address::fromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return fromBytes(b);
  }
  auto b = a.to_v6().to_bytes();
  return fromBytes(b);
}

bool Address::isIPv4() const {
  if (size_ == 4) return true;
  return size_ == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

Address Address::to16() const {
  if (size_ != 4) return *this;
  Address a;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes_.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, a.bytes_.begin() + 12);
  a.size_ = 16;
  return a;
}

Address Address::to4() const {
  if (!isIPv4()) return {};
  if (size_ == 4) return *this;
  return fromBytes(std::span<const uint8_t>(bytes_.data() + 12, 4));
}

boost::asio::ip::address Address::toAsio() const {
  if (empty()) return boost::asio::ip::address_v4::any();
  // Mapped addresses leave as v4 here, so only true IPv6 reaches the v6 conversion below.
  if (isIPv4()) {
    Address v4 = to4();
    return boost::asio::ip::address_v4({v4.bytes_[0], v4.bytes_[1], v4.bytes_[2], v4.bytes_[3]});
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(bytes_.begin(), bytes_.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

std::string Address::String() const {
  if (size_ == 0) return "";
  if (size_ == 4) return formatIPv4(bytes_.data());
  if (isIPv4()) return formatIPv4(bytes_.data() + 12);
  return formatIPv6(bytes_.data());
}

bool Address::operator==(const Address& other) const {
  return size_ == other.size_ && std::equal(bytes_.begin(), bytes_.begin() + size_, other.bytes_.begin());
}

std::ostream& operator<<(std::ostream& out, const Address& a) { return out << a.String(); }

}  // namespace korvane
