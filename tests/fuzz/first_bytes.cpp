// The sorting of a new proxy connection by its first bytes.
#include "fuzz_check.hpp"
#include "proxy/first_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using korvane::proxy::classify;
using korvane::proxy::FirstBytes;
using korvane::proxy::kFirstBytesLength;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  const FirstBytes kind = classify(bytes);
  // Fewer bytes than the sorting needs always wait for more; once there are enough, bytes beyond them
  // never change the answer.
  FUZZ_CHECK((kind == FirstBytes::NeedMore) == (size < kFirstBytesLength));
  if (size >= kFirstBytesLength) FUZZ_CHECK(kind == classify(bytes.first(kFirstBytesLength)));
  return 0;
}
