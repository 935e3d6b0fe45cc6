/*
 * Keeps the fields in one vector and searches it linearly, which preserves wire order and
 * duplicates. Every lookup compares names through iequals.
 */
#include "core/headers.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace korvane {

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Setting "a" on the fields A, B, a leaves a, B: the first match is overwritten in place and later
// ones are erased.
void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  *first = Field(std::move(name), std::move(value));
  // Compares with the stored name because `name` has been moved from by now. Starting at first + 1
  // spares the field just written.
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return iequals(f.first, first->first); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// An absent field gives nullopt, while one present with no value gives an empty string.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace korvane
