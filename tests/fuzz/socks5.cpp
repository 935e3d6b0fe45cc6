// The SOCKS5 wire: the greeting's method list, the request's destination address and the header of a
// UDP datagram. The first byte picks which one the rest of the input is.
#include "fuzz_check.hpp"
#include "proxy/socks5.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace socks5 = korvane::proxy::socks5;

namespace {

std::string_view text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A parsed address written back is exactly the bytes it was read from.
void address(std::span<const uint8_t> bytes) {
  auto parsed = socks5::parseAddr(bytes);
  if (!parsed) return;
  const auto& [addr, used] = *parsed;
  FUZZ_CHECK(used <= bytes.size());
  FUZZ_CHECK(addr.encode() == text(bytes.first(used)));
  (void)addr.target();
  (void)socks5::encodeReply(socks5::kSucceeded, addr);
}

// The data of a datagram is what follows its header, and the header's destination reads back unchanged.
void datagram(std::span<const uint8_t> bytes) {
  auto parsed = socks5::parseDatagram(bytes);
  if (!parsed) return;
  const std::string destination = parsed->destination.encode();
  constexpr size_t kRsvFrag = 3;
  FUZZ_CHECK(kRsvFrag + destination.size() + parsed->data.size() == bytes.size());
  FUZZ_CHECK(parsed->data.data() == bytes.data() + kRsvFrag + destination.size());
  FUZZ_CHECK(destination == text(bytes.subspan(kRsvFrag, destination.size())));
  (void)socks5::encodeDatagramHeader(parsed->destination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    datagram(rest);
  } else {
    address(rest);
  }
  return 0;
}
