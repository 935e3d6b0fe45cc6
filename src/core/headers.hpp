#pragma once
// Header fields of one HTTP message, as the HTTP client, the proxy port and the API server hand them
// around: in wire order, names kept as written, duplicates kept, names matched without regard to case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name by one, in the place of the first (at the end when there was none).
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The value of the first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  // The values of every field of that name, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace korvane
