/*
 * Keeps header fields as a list in the order they were added, found by a scan that ignores letter
 * case in names.
 */
#include "api/message.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>

namespace korvane::api {

namespace {
bool sameName(std::string_view a, std::string_view b) { return boost::algorithm::iequals(a, b); }
}  // namespace

// The first match wins. An absent field and an empty one both give an empty view; has() tells them
// apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); });
}

// All earlier fields of that name go, and the new one lands at the end.
void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

}  // namespace korvane::api
