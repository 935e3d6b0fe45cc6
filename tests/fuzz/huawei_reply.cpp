// A Huawei modem's XML reply: the fields of a "response" document and a plain acknowledgement.
#include "drivers/huawei_lte.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace huawei = korvane::drivers::huawei;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto fields = huawei::readResponseFields(xml, {"devicename", "productfamily", "NetworkMode"});
  if (fields) FUZZ_CHECK(fields->size() == 3);
  (void)huawei::readAcknowledgement(xml);
  return 0;
}
