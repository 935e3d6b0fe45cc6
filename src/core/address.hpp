#pragma once
// An IP address as the adapters and the registry hold it: 4 bytes (IPv4) or 16 bytes (IPv6, or IPv4 in
// the IPv4-mapped form ::ffff:a.b.c.d), or empty when absent. Tables keyed by an address use its
// canonical text, so the 4-byte and the 16-byte form of one IPv4 address meet.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

class Address {
 public:
  Address() = default;

  // 4 or 16 bytes; any other length gives the empty address.
  static Address fromBytes(std::span<const uint8_t> bytes);
  // Dotted-decimal IPv4 or textual IPv6, always in the 16-byte form; empty when the text is not an address.
  static Address parse(std::string_view text);
  static Address fromAsio(const boost::asio::ip::address& a);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

  // 4 bytes, or 16 bytes that begin with ten zero bytes and two bytes 255.
  bool isIPv4() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped); empty stays empty.
  Address to16() const;
  // The 4-byte form of an IPv4 address; empty for anything else.
  Address to4() const;
  // IPv4 as boost::asio::ip::address_v4 even when held in 16 bytes; empty address gives unspecified v4.
  boost::asio::ip::address toAsio() const;

  // Dotted decimal for IPv4 (either form), RFC 5952 text for IPv6, "" for the empty address.
  std::string String() const;

  // Byte-wise equality: the 4- and 16-byte forms of one IPv4 address differ here; compare String() to
  // treat them as one.
  bool operator==(const Address& other) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Address& a);

}  // namespace korvane
