#include "api/response.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace korvane::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// "<", ">" and "&" as \u escapes, so an answer pasted into a page cannot open a tag there.
void appendJSONEscapedASCII(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (auto escape = backslashEscape(c); !escape.empty()) {
    out += escape;
  } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
    appendUnicodeEscape(out, u);
  } else {
    out += c;
  }
}

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  forEachTextPiece(s, [&](TextPiece kind, uint32_t cp, std::string_view bytes) {
    switch (kind) {
      case TextPiece::ASCII:
        appendJSONEscapedASCII(out, bytes[0]);
        return;
      case TextPiece::Invalid:
        out += "\\ufffd";
        return;
      case TextPiece::Rune:
        // U+2028 and U+2029 end a line inside a script's string literal; escaped, they cannot break one.
        if (cp == 0x2028 || cp == 0x2029) appendUnicodeEscape(out, cp);
        else out += bytes;
        return;
    }
  });
  out += '"';
}

// The shortest text that reads back as the same number, in plain notation where that is as short: 20.0
// is "20" and 7.3 is "7.3", where the JSON library would write "2E1" and "7.3E0". JSON has no infinity
// or NaN; those become null.
void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

void encodeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: appendNumber(out, v.get_double()); break;
    case boost::json::kind::string: encodeString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!std::exchange(first, false)) out += ',';
        encodeValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!std::exchange(first, false)) out += ',';
        encodeString(out, m.key());
        out += ':';
        encodeValue(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string encodeJSON(const boost::json::value& v) {
  std::string out;
  encodeValue(out, v);
  out += '\n';
  return out;
}

void HTTPResponse(Response& w, unsigned statusCode, const boost::json::value& data) {
  w.header.set("Content-Type", "application/json");
  w.status = statusCode;
  w.body = encodeJSON(data);
}

void HTTPResponseData(Response& w, unsigned statusCode, const boost::json::value& data) {
  // Members in ascending byte order of their names.
  boost::json::object envelope;
  envelope["data"] = data;
  envelope["success"] = true;
  HTTPResponse(w, statusCode, envelope);
}

void HTTPResponseError(Response& w, unsigned statusCode, std::string_view message) {
  boost::json::object envelope;
  envelope["message"] = message;
  envelope["success"] = false;
  HTTPResponse(w, statusCode, envelope);
}

}  // namespace korvane::api
