/*
 * Turns a JSON body into integers written through the pointers in the caller's field table. The
 * body is parsed first, then each object member is looked up by name and stored if it fits.
 * Targets are written one by one as members are met, so an error return can leave some of them
 * already changed.
 */
#include "api/json_binding.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace korvane::api {
namespace {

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

// The parsed 64-bit number is range-checked before it is narrowed, and the target stays untouched
// on failure. For an int32 field 3000000000 is refused instead of wrapping, as is -1 for a uint32
// one; 1.0 is held as a double and fails too.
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
  auto folded = std::find_if(fields.begin(), fields.end(), [&](const BindField& f) { return iequals(f.json, name); });
  return folded == fields.end() ? nullptr : &*folded;
}

std::string_view typeName(const BindField& f) {
  return std::holds_alternative<int32_t*>(f.target) ? "int32" : "uint32";
}

}  // namespace

Status bindJSON(std::string_view body, std::span<const BindField> fields) {
  if (trim(body, " \t\r\n").empty()) return Error("EOF");
  auto doc = parseFirstJSONValue(body);
  if (!doc) return Error(doc.error().text());
  // A bare null succeeds like an empty object, with no target touched.
  if (doc->is_null()) return Status::Ok();
  if (!doc->is_object()) return Error("json: cannot unmarshal " + std::string(kindName(*doc)) + " into the request");

  // Only the first mismatch is kept for the answer; the loop goes on, so later members that fit
  // are still stored.
  std::optional<Error> first;
  for (const auto& member : doc->get_object()) {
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

}  // namespace korvane::api
