#pragma once
// The Prometheus text exposition format (version 0.0.4): for each metric family its HELP and TYPE lines,
// then its samples, one per line: name, labels in braces, value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class PrometheusText {
 public:
  enum class Type { Counter, Gauge };
  using Labels = std::vector<std::pair<std::string_view, std::string>>;

  // Starts a family; the samples written after it belong to it. A counter's name ends in "_total".
  void family(std::string_view name, std::string_view help, Type type);
  // A sample of the current family.
  void sample(const Labels& labels, uint64_t value);
  void sample(const Labels& labels, int64_t value);
  void sample(const Labels& labels, double value);

  const std::string& text() const { return out_; }

 private:
  void sampleText(const Labels& labels, std::string_view value);

  std::string out_;
  std::string family_;
};

}  // namespace korvane
