#pragma once
// Client networks allowed to use a proxy port, written as CIDR text ("192.168.1.0/24", "2001:db8::/32",
// or a bare address for one host). IPv4 clients are matched against IPv4 networks only and IPv6 clients
// against IPv6 networks only, whichever form the client's address arrives in: an IPv4 client accepted on a
// dual-stack socket shows up as ::ffff:a.b.c.d and is still an IPv4 client, so "::/0" does not admit it.

#include "core/address.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class IPNetwork {
 public:
  // "address/length" or a bare address; the length runs 0-32 for IPv4 and 0-128 for IPv6 text. Bits
  // set past the length are cleared ("10.1.2.3/8" is 10.0.0.0/8). Nothing for anything else: a zone
  // ("fe80::1%eth0"), a host name, a blank, a length with a sign or leading zero.
  static std::optional<IPNetwork> parse(std::string_view text);

  bool contains(const Address& client) const;
  bool isIPv4() const { return ipv4_; }
  // "10.0.0.0/8", "2001:db8::/32": the canonical address and the length in the text's own family.
  std::string String() const;

  bool operator==(const IPNetwork&) const = default;

 private:
  // Held in the 16-byte space: an IPv4 network as its IPv4-mapped form with 96 added to its length.
  std::array<uint8_t, 16> prefix_{};
  int bits_ = 0;
  bool ipv4_ = false;
};

class Allowlist {
 public:
  Allowlist() = default;
  explicit Allowlist(std::vector<IPNetwork> networks) : networks_(std::move(networks)) {}

  // An empty list restricts nothing: every client is permitted.
  bool permits(const Address& client) const;
  bool empty() const { return networks_.empty(); }
  const std::vector<IPNetwork>& networks() const { return networks_; }

  bool operator==(const Allowlist&) const = default;

 private:
  std::vector<IPNetwork> networks_;
};

}  // namespace korvane
