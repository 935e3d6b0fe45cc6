#include "api/form_binding.hpp"

#include "api/media_type.hpp"
#include "core/text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvane::api {
namespace {

// A url-encoded body larger than this is refused rather than held in memory.
constexpr size_t kMaxFormBody = 10u << 20;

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

// Decodes form fields into a record as they are read. Each distinct name counts once, with its last
// value; every name costs one hash lookup, so a body of many fields costs time in proportion to its
// size. Only names that match a field keep a value: an unknown name needs to be remembered only to be
// counted once.
class FormDecoder {
 public:
  explicit FormDecoder(std::span<const BindField> fields) : fields_(fields) {}

  void add(std::string name, std::string value) {
    const size_t at = seen_++;
    const BindField* field = fieldBySchema(fields_, name);
    if (!field) {
      if (unknown_.insert(name).second && unknown_.size() == 1) firstUnknown_ = {at, std::move(name)};
      return;
    }
    auto [it, added] = matchedIndex_.try_emplace(name, matched_.size());
    if (added) {
      matched_.push_back({at, std::move(name), field, std::move(value)});
    } else {
      matched_[it->second].value = std::move(value);
    }
  }

  // Stores the last value of every known name, in the order the names first came. The failure named
  // is the one whose name came first; the others are counted.
  Status finish() {
    size_t failures = unknown_.size();
    std::optional<std::pair<size_t, std::string>> first;
    if (!unknown_.empty()) first = {firstUnknown_.first, "schema: invalid path " + quote(firstUnknown_.second)};
    for (const Matched& m : matched_) {
      if (m.value.empty() || store(*m.field, m.value)) continue;
      ++failures;
      if (!first || m.at < first->first) first = {m.at, "schema: error converting value for " + quote(m.name)};
    }
    switch (failures) {
      case 0: return Status::Ok();
      case 1: return Error(first->second);
      case 2: return Error(first->second + " (and 1 other error)");
      default: return Error(first->second + " (and " + std::to_string(failures - 1) + " other errors)");
    }
  }

 private:
  struct Matched {
    size_t at;  // the position of the name's first pair
    std::string name;
    const BindField* field;
    std::string value;
  };

  static bool store(const BindField& field, const std::string& value) {
    return std::visit(
        [&](auto* target) {
          auto parsed = parseInteger<std::remove_pointer_t<decltype(target)>>(value);
          if (parsed) *target = *parsed;
          return parsed.has_value();
        },
        field.target);
  }

  std::span<const BindField> fields_;
  size_t seen_ = 0;
  std::vector<Matched> matched_;
  std::unordered_map<std::string, size_t> matchedIndex_;
  std::unordered_set<std::string> unknown_;
  std::pair<size_t, std::string> firstUnknown_;
};

// Every pair is read even after a malformed one; the first failure is returned.
Status parseQuery(std::string_view query, FormDecoder& out) {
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
    out.add(std::move(*name), std::move(*value));
  }
  if (first) return *first;
  return Status::Ok();
}

bool carriesFormBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The body's fields first, then the query's. Nothing is stored when either is malformed.
Status decodeFormFields(const Request& r, FormDecoder& out) {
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
      Status st = parseQuery(r.body, out);
      if (!st) first = st.error();
    }
  }
  Status st = parseQuery(r.rawQuery, out);
  if (!st && !first) first = st.error();
  if (first) return *first;
  return out.finish();
}

}  // namespace

Status bindForm(const Request& r, std::span<const BindField> fields) {
  FormDecoder decoder(fields);
  return decodeFormFields(r, decoder);
}

}  // namespace korvane::api
