// The update-information document a production build fetches at start.
#include "app/update_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)korvane::app::decodeUpdateInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
