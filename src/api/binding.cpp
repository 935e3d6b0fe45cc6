#include "api/binding.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::api {

namespace {

// A url-encoded body larger than this is refused rather than held in memory.
constexpr size_t kMaxFormBody = 10u << 20;

using FormValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// ---- media type ---------------------------------------------------------------------------------

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > 0x20 && c < 0x7F && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void trimLeft(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A quoted string or a token; false when neither is there.
bool consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') return !consumeToken(s).empty();
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// The lower-case media type of a Content-Type value ("type/subtype" or a lone token), or why the value
// is malformed.
Result<std::string> parseMediaType(std::string_view v) {
  std::string_view head = v.substr(0, v.find(';'));
  std::string_view rest = v.substr(head.size());
  std::string_view t = boost::algorithm::trim_copy(head);
  if (consumeToken(t).empty()) return Error("mime: no media type");
  if (!t.empty()) {
    if (t.front() != '/') return Error("mime: expected slash after first token");
    t.remove_prefix(1);
    if (consumeToken(t).empty()) return Error("mime: expected token after slash");
    if (!t.empty()) return Error("mime: unexpected content after media subtype");
  }
  std::vector<std::string> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ";"
    trimLeft(rest);
    if (rest.empty()) break;  // a trailing ";" is allowed
    std::string name = boost::algorithm::to_lower_copy(std::string(consumeToken(rest)));
    trimLeft(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return Error("mime: invalid media parameter");
    rest.remove_prefix(1);
    trimLeft(rest);
    if (!consumeValue(rest)) return Error("mime: invalid media parameter");
    trimLeft(rest);
    if (!rest.empty() && rest.front() != ';') return Error("mime: invalid media parameter");
    if (std::find(names.begin(), names.end(), name) != names.end()) return Error("mime: duplicate parameter name");
    names.push_back(std::move(name));
  }
  return boost::algorithm::to_lower_copy(std::string(boost::algorithm::trim_copy(head)));
}

// ---- url-encoded fields -------------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      return Error("invalid URL escape " + quote(s.substr(i, 3)));
    }
  }
  return out;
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
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    if (!name) {
      fail(name.error());
      continue;
    }
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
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
    std::string ct = r.header.get("Content-Type").value_or("");
    // No content type counts as bytes of unknown kind: nothing to read.
    auto type = parseMediaType(ct.empty() ? "application/octet-stream" : ct);
    if (!type) {
      first = type.error();
    } else if (*type == "application/x-www-form-urlencoded") {
      if (r.body.size() > kMaxFormBody) return Error("http: POST too large");
      if (auto st = parseQuery(r.body, values); !st) first = st.error();
    }
  }
  if (auto st = parseQuery(r.rawQuery, values); !st && !first) first = st.error();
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
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const BindField& f) { return boost::algorithm::iequals(f.schema, name); });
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

// ---- JSON ---------------------------------------------------------------------------------------

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

template <class Int>
bool storeInteger(const boost::json::value& v, Int* target) {
  std::optional<Int> value;
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (std::in_range<Int>(n)) value = static_cast<Int>(n);
  } else if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    if (std::in_range<Int>(n)) value = static_cast<Int>(n);
  }
  if (value) *target = *value;
  return value.has_value();
}

// An exact name match wins over one that differs only in letter case.
const BindField* fieldByJSONName(std::span<const BindField> fields, std::string_view name) {
  auto exact = std::find_if(fields.begin(), fields.end(), [&](const BindField& f) { return f.json == name; });
  if (exact != fields.end()) return &*exact;
  auto folded = std::find_if(fields.begin(), fields.end(),
                             [&](const BindField& f) { return boost::algorithm::iequals(f.json, name); });
  return folded == fields.end() ? nullptr : &*folded;
}

std::string_view typeName(const BindField& f) {
  return std::holds_alternative<int32_t*>(f.target) ? "int32" : "uint32";
}

Status decodeJSON(std::string_view body, std::span<const BindField> fields) {
  if (std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return Error("EOF");
  }
  auto parsed = parseFirstJSONValue(body);
  if (!parsed) return Error(parsed.error().text());
  boost::json::value doc = std::move(*parsed);
  if (doc.is_null()) return Status::Ok();
  if (!doc.is_object()) return Error("json: cannot unmarshal " + std::string(kindName(doc)) + " into the request");

  std::optional<Error> first;
  for (const auto& member : doc.get_object()) {
    const BindField* field = fieldByJSONName(fields, member.key());
    if (!field || member.value().is_null()) continue;
    bool ok = std::visit([&](auto* target) { return storeInteger(member.value(), target); }, field->target);
    if (!ok && !first) {
      first = Error("json: cannot unmarshal " + std::string(kindName(member.value())) + " into field " +
                    quote(field->json) + " of type " + std::string(typeName(*field)));
    }
  }
  if (first) return *first;
  return Status::Ok();
}

}  // namespace

Status bindRequest(const Request& r, std::span<const BindField> fields) {
  if (r.header.get("Content-Type").value_or("").find("application/json") != std::string::npos) {
    return decodeJSON(r.body, fields);
  }
  auto values = formValues(r);
  if (!values) return values.error();
  return decodeForm(*values, fields);
}

}  // namespace korvane::api
