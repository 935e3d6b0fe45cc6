#include "api/form_binding.hpp"

#include "api/media_type.hpp"
#include "core/text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::api {
namespace {

// A url-encoded body larger than this is refused rather than held in memory.
constexpr size_t kMaxFormBody = 10u << 20;

using FormValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first "%" that does not begin an escape, with up to two bytes after it.
std::string_view badEscape(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return s.substr(i, 3);
  }
  return {};
}

// One name or value: "+" is a blank, %XX a byte.
Result<std::string> unescapeFormText(std::string_view s) {
  auto encoded = boost::urls::make_pct_string_view(s);
  if (!encoded) return Error("invalid URL escape " + quote(badEscape(s)));
  return encoded->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

void addValue(FormValues& values, std::string name, std::string value) {
  auto it = std::find_if(values.begin(), values.end(), [&](const auto& e) { return e.first == name; });
  if (it == values.end()) it = values.insert(values.end(), {std::move(name), {}});
  it->second.push_back(std::move(value));
}

// Every pair is read even after a malformed one; the first failure is returned.
Status parseQuery(std::string_view query, FormValues& values) {
  std::optional<Error> first;
  auto fail = [&](Error e) {
    if (!first) first = std::move(e);
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = unescapeFormText(pair.substr(0, eq));
    if (!name) {
      fail(name.error());
      continue;
    }
    auto value = unescapeFormText(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      fail(value.error());
      continue;
    }
    addValue(values, std::move(*name), std::move(*value));
  }
  if (first) return *first;
  return Status::Ok();
}

bool carriesFormBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The body's fields first, then the query's, as one list per name.
Result<FormValues> formValues(const Request& r) {
  FormValues values;
  std::optional<Error> first;
  if (carriesFormBody(r.method)) {
    std::string contentType = r.header.get("Content-Type").value_or("");
    // No content type counts as bytes of unknown kind: nothing to read.
    if (contentType.empty()) contentType = "application/octet-stream";
    auto type = parseMediaType(contentType);
    if (!type) {
      first = type.error();
    } else if (*type == "application/x-www-form-urlencoded") {
      if (r.body.size() > kMaxFormBody) return Error("http: POST too large");
      Status st = parseQuery(r.body, values);
      if (!st) first = st.error();
    }
  }
  Status st = parseQuery(r.rawQuery, values);
  if (!st && !first) first = st.error();
  if (first) return *first;
  return values;
}

// A base-10 integer of the target's width: an optional sign for signed fields, digits only.
template <class Int>
std::optional<Int> parseInteger(std::string_view s) {
  if constexpr (std::is_signed_v<Int>) {
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return std::nullopt;
    }
  }
  if (s.empty()) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

const BindField* fieldBySchema(std::span<const BindField> fields, std::string_view name) {
  if (name.find('.') != std::string_view::npos) return nullptr;  // nested paths: the records have none
  auto it = std::find_if(fields.begin(), fields.end(), [&](const BindField& f) { return iequals(f.schema, name); });
  return it == fields.end() ? nullptr : &*it;
}

Status decodeForm(const FormValues& values, std::span<const BindField> fields) {
  std::vector<std::string> errors;
  for (const auto& [name, list] : values) {
    const BindField* field = fieldBySchema(fields, name);
    if (!field) {
      errors.push_back("schema: invalid path " + quote(name));
      continue;
    }
    const std::string& value = list.back();
    if (value.empty()) continue;
    bool ok = std::visit(
        [&](auto* target) {
          auto parsed = parseInteger<std::remove_pointer_t<decltype(target)>>(value);
          if (parsed) *target = *parsed;
          return parsed.has_value();
        },
        field->target);
    if (!ok) errors.push_back("schema: error converting value for " + quote(name));
  }
  switch (errors.size()) {
    case 0: return Status::Ok();
    case 1: return Error(errors[0]);
    case 2: return Error(errors[0] + " (and 1 other error)");
    default: return Error(errors[0] + " (and " + std::to_string(errors.size() - 1) + " other errors)");
  }
}

}  // namespace

Status bindForm(const Request& r, std::span<const BindField> fields) {
  auto values = formValues(r);
  if (!values) return values.error();
  return decodeForm(*values, fields);
}

}  // namespace korvane::api
