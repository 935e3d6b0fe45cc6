// An OLAX modem's JSON replies: a command's acknowledgement and the status query's answer.
#include "drivers/olax_u80.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace olax = korvane::drivers::olax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)olax::commandAccepted(body);
  (void)olax::readCMDResponse(body);
  return 0;
}
