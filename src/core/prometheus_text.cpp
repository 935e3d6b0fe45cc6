/*
 * Builds the exposition page by appending to one string. family() writes the header lines and
 * remembers the name, which each later sample() repeats, so it must be called first. The sample
 * overloads only format the number; sampleText writes the line.
 */
#include "core/prometheus_text.hpp"

#include <charconv>
#include <cmath>

namespace korvane {
namespace {

// HELP text escapes the backslash and the line break; label values also the double quote.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  for (char c : text) {
    // Escaping the backslash keeps a literal backslash followed by "n" distinct from an escaped
    // line break.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
  return out;
}

}  // namespace

void PrometheusText::family(std::string_view name, std::string_view help, Type type) {
  family_ = name;
  out_ += "# HELP " + family_ + " " + escaped(help, false) + "\n";
  out_ += "# TYPE " + family_ + (type == Type::Counter ? " counter\n" : " gauge\n");
}

void PrometheusText::sampleText(const Labels& labels, std::string_view value) {
  out_ += family_;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"" + escaped(labels[i].second, true) + "\"";
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void PrometheusText::sample(const Labels& labels, uint64_t value) { sampleText(labels, std::to_string(value)); }

void PrometheusText::sample(const Labels& labels, int64_t value) { sampleText(labels, std::to_string(value)); }

void PrometheusText::sample(const Labels& labels, double value) {
  // NaN and infinities are spelled out because to_chars writes "nan" and "inf".
  if (std::isnan(value)) return sampleText(labels, "NaN");
  if (std::isinf(value)) return sampleText(labels, value > 0 ? "+Inf" : "-Inf");
  char buf[32];
  // The shortest form that reads back exactly takes at most 24 characters, so the buffer suffices
  // and ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  sampleText(labels, std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace korvane
