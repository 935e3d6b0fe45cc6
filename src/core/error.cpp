#include "core/error.hpp"

namespace korvane {

Error Error::fromCode(std::error_code code) { return Error(code.message(), code); }

}  // namespace korvane
