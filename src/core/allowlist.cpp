/*
 * Parses CIDR text into networks and tests client addresses against them. IPNetwork::parse brings
 * both families to a masked 16-byte prefix with its length counted in 128 bits, so contains needs
 * just one prefix comparison after the family check. String takes the 96 added for IPv4 off again.
 * Allowlist::permits accepts a client as soon as one network contains it.
 */
#include "core/allowlist.hpp"

#include <algorithm>
#include <charconv>

namespace korvane {
namespace {

constexpr int kIPv4MappedBits = 96;

// A length of plain decimal digits, "0" or without a leading zero, at most `max`.
std::optional<int> parseLength(std::string_view text, int max) {
  // Three digits are enough for 128, and the cap keeps the conversion below from overflowing.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

bool samePrefix(std::span<const uint8_t> a, const std::array<uint8_t, 16>& b, int bits) {
  int whole = bits / 8;
  if (!std::equal(b.begin(), b.begin() + whole, a.begin())) return false;
  int rest = bits % 8;
  // Returning here also keeps a length of 128 from reading index 16, past the last byte.
  if (rest == 0) return true;
  // An IPv4 /12 is held as 108 bits: 13 whole bytes and 4 bits over, which gives the mask 0xf0.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<IPNetwork> IPNetwork::parse(std::string_view text) {
  std::string_view addressText = text;
  std::optional<std::string_view> lengthText;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addressText = text.substr(0, slash);
    lengthText = text.substr(slash + 1);
  }
  Address address = Address::parse(addressText);
  if (address.empty()) return std::nullopt;

  // The family is the text's: "::ffff:10.0.0.0/104" is written as IPv6 and measured in 128 bits.
  const bool ipv4Text = addressText.find(':') == std::string_view::npos;
  const int maxBits = ipv4Text ? 32 : 128;
  int bits = maxBits;
  if (lengthText) {
    auto parsed = parseLength(*lengthText, maxBits);
    if (!parsed) return std::nullopt;
    bits = *parsed;
  }

  IPNetwork net;
  net.bits_ = ipv4Text ? bits + kIPv4MappedBits : bits;
  const Address full = address.to16();
  auto bytes = full.bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.bits_ - 8 * i, 0, 8);
    net.prefix_[i] = static_cast<uint8_t>(bytes[i] & (0xff << (8 - keep)));
  }
  // An IPv6 text inside ::ffff:0:0/96 names IPv4 clients, and matches them as such.
  net.ipv4_ = net.bits_ >= kIPv4MappedBits && Address::fromBytes(net.prefix_).isIPv4();
  return net;
}

bool IPNetwork::contains(const Address& client) const {
  // Without the family test ::/0 would match IPv4 clients too, since a length of 0 compares no
  // bits.
  if (client.empty() || client.isIPv4() != ipv4_) return false;
  return samePrefix(client.to16().bytes(), prefix_, bits_);
}

std::string IPNetwork::String() const {
  Address address = Address::fromBytes(prefix_);
  int bits = ipv4_ ? bits_ - kIPv4MappedBits : bits_;
  return address.String() + "/" + std::to_string(bits);
}

bool Allowlist::permits(const Address& client) const {
  if (networks_.empty()) return true;
  return std::any_of(networks_.begin(), networks_.end(), [&](const IPNetwork& n) { return n.contains(client); });
}

}  // namespace korvane
