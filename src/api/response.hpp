#pragma once
// Every API answer is JSON with content type "application/json", written through these. Strings are
// HTML-safe ("<", ">", "&", U+2028 and U+2029 escaped) so an answer pasted into a page cannot break out
// of it; objects keep their members in the order they were built.

#include "api/message.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace korvane::api {

// `v` as JSON text followed by one newline; invalid UTF-8 in strings becomes U+FFFD.
std::string encodeJSON(const boost::json::value& v);

// Sets the status and "Content-Type: application/json" (replacing any earlier value) and writes `data`.
void HTTPResponse(Response& w, unsigned statusCode, const boost::json::value& data);
// {"data": data, "success": true}
void HTTPResponseData(Response& w, unsigned statusCode, const boost::json::value& data);
// {"message": message, "success": false}
void HTTPResponseError(Response& w, unsigned statusCode, std::string_view message);

}  // namespace korvane::api
