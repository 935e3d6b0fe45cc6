// The JSON writer behind every API answer.

#include "api/response.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::api {
namespace {

TEST(EncodeJSON, EscapesStringsForSafeEmbeddingInHTML) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"caf\xc3\xa9 \xf0\x9f\x93\xb6", "\"caf\xc3\xa9 \xf0\x9f\x93\xb6\""},
      {"bad \xff\xc3 end", R"("bad \ufffd\ufffd end")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(boost::json::string(c.in)), c.want + "\n") << c.in;
}

// Members keep the order of insertion, so zeta stays ahead of alpha and clients get a stable text.
TEST(EncodeJSON, KeepsMemberOrderAndEndsWithANewline) {
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = boost::json::array{-2, 3u, nullptr, true};
  o["mid"] = boost::json::object{{"k", "v"}};
  EXPECT_EQ(encodeJSON(o), R"({"zeta":1,"alpha":[-2,3,null,true],"mid":{"k":"v"}})" "\n");
}

// Durations go out as numbers people read at a glance, still valid JSON that reads back the same.
TEST(EncodeJSON, WritesNumbersInPlainNotation) {
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {20.0, "20"},   {7.3, "7.3"},         {0.1, "0.1"}, {-2.5, "-2.5"},          {0.0, "0"},
      {1e21, "1e+21"}, {1e-7, "1e-07"},     {123456.7, "123456.7"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  // JSON has no infinity or NaN, so both are written as null and skip the read-back check. The
  // finite values must parse to the same double.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text = encodeJSON(c.in);
    EXPECT_EQ(text, c.want + "\n");
    if (std::isfinite(c.in)) EXPECT_EQ(boost::json::parse(text).to_number<double>(), c.in);
  }
}

TEST(HTTPResponse, WritesTheEnvelopesWithExactlyJSONContentType) {
  Response w;
  // Set beforehand to show that the error writer replaces an earlier content type instead of
  // adding a second header beside it.
  w.header.set("Content-Type", "text/plain");
  HTTPResponseError(w, 500, "bad <input>");
  EXPECT_EQ(w.status, 500u);
  EXPECT_EQ(w.header.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"message":"bad \u003cinput\u003e","success":false})" "\n");

  Response ok;
  // A null payload still gets its data member, so clients can tell null from the empty list
  // written next.
  HTTPResponseData(ok, 200, nullptr);
  EXPECT_EQ(ok.body, R"({"data":null,"success":true})" "\n");
  // Reuses the same Response: the body must be replaced, or it would hold two envelopes.
  HTTPResponseData(ok, 200, boost::json::array{});
  EXPECT_EQ(ok.body, R"({"data":[],"success":true})" "\n");
}

}  // namespace
}  // namespace korvane::api
