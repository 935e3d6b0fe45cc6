// The start of a Huawei modem's token page (at most 1024 bytes, as the driver reads it) and, after a NUL,
// the Set-Cookie values of that answer, one a line.
#include "drivers/huawei_lte.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace huawei = korvane::drivers::huawei;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view page = input.substr(0, std::min<size_t>(input.find('\0'), 1024));
  for (const std::string& token : huawei::findCSRFTokens(page)) {
    FUZZ_CHECK(!token.empty() && token.find('"') == std::string::npos);
    FUZZ_CHECK(page.find(token) != std::string_view::npos);
  }
  std::vector<std::string> cookies;
  std::string_view rest = input.substr(std::min(page.size() + 1, input.size()));
  for (size_t line = 0; line < 64 && !rest.empty(); ++line) {
    const size_t end = rest.find('\n');
    cookies.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  (void)huawei::sessionIDFromSetCookies(cookies);
  return 0;
}
