#include "api/response.hpp"

#include "api/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <utility>

namespace korvane::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) appendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decodeRune(s.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JavaScript treats these two as line ends inside string literals.
    if (cp == 0x2028 || cp == 0x2029) appendUnicodeEscape(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

void encodeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += boost::json::serialize(v); break;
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
