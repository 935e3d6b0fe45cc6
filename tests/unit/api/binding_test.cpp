// Request binding: which input is read, how values convert, and the error texts clients see.

#include "api/binding.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane::api {
namespace {

struct Record {
  int32_t DeviceID = 0;
  uint32_t ProxyPort = 0;
  // The entries point into this very Record, so conversions write to the object bindFields() was
  // called on, and the array is of use only while that object lives and stays in place.
  std::array<BindField, 2> bindFields() {
    return {{{"device_id", "device_id", &DeviceID}, {"proxy_port", "proxy_port", &ProxyPort}}};
  }
};

// Shared by the success and the failure table. The wanted numbers default to 0, which is also what
// an untouched Record holds, so a row for ignored input wants 0. The success rows leave wantError
// unset.
struct Case {
  const char* name;
  std::string method;
  std::string contentType;  // "" sends none
  std::string query;
  std::string body;
  int32_t wantDeviceID = 0;
  uint32_t wantProxyPort = 0;
  std::optional<std::string> wantError = std::nullopt;
};

const std::string kJSON = "application/json";
const std::string kForm = "application/x-www-form-urlencoded";

// BindingRequest as a handler calls it, on an event loop of the test's own.
Status bind(const Request& r, Record& out) {
  asio::io_context io;
  // co_spawn only hands the coroutine to io. Its body starts once io.run() is called, and the
  // future receives its Status.
  auto bound = asio::co_spawn(io, BindingRequest(r, out), asio::use_future);
  // run() returns when the coroutine has finished and no work is left, so get() finds the result
  // ready. Calling get() first would wait for ever, because no other thread drives io.
  io.run();
  return bound.get();
}

Request makeRequest(const Case& c) {
  Request r{c.method, "/api/v1/reset-device-ip", c.query, {}, c.body};
  // An empty contentType leaves the header out instead of sending it with an empty value; the row
  // "no content type: body not read" depends on that difference.
  if (!c.contentType.empty()) r.header.add("Content-Type", c.contentType);
  return r;
}

TEST(BindingRequest, ReadsTheRightInputAndConvertsValues) {
  // The JSON type is matched by exact letter case, the form type in any case, and a JSON body is
  // read even for a GET while a form body is not. Form values from the body come before those of
  // the query and the last one wins, so body 2 with query 5 gives 5. Names and values are
  // unescaped first: device%5Fid=1%32 is device_id=12, and %2B3 is +3, which a signed field takes
  // as 3. The largest port, 4294967295, is 2^32 - 1.
  const Case cases[] = {
      {"json with charset", "POST", kJSON + "; charset=utf-8", "", R"({"device_id":3})", 3, 0},
      {"json type in capitals is not json", "POST", "Application/JSON", "", R"({"device_id":3})", 0, 0},
      {"no content type: body not read", "POST", "", "", R"({"device_id":3})", 0, 0},
      {"json members by any letter case", "POST", kJSON, "", R"({"DEVICE_ID":7,"Proxy_Port":9})", 7, 9},
      {"later member of one field wins", "POST", kJSON, "", R"({"device_id":1,"Device_ID":2})", 2, 0},
      {"unknown json members ignored", "POST", kJSON, "", R"({"name":"x","device_id":3,"proxy_port":10001})", 3,
       10001},
      {"json null leaves the field", "POST", kJSON, "", R"({"device_id":null})", 0, 0},
      {"json top-level null", "POST", kJSON, "", "null", 0, 0},
      {"bytes after the first json value", "POST", kJSON, "", R"({"device_id":2} trailing {)", 2, 0},
      {"largest unsigned port", "POST", kJSON, "", R"({"proxy_port":4294967295})", 0, 4294967295u},
      {"json in a GET body", "GET", kJSON, "", R"({"device_id":5})", 5, 0},
      {"empty form value", "POST", kForm, "", "device_id=", 0, 0},
      {"form name in capitals", "POST", kForm, "", "DEVICE_ID=3", 3, 0},
      {"last of repeated values", "POST", kForm, "", "device_id=1&device_id=4", 4, 0},
      {"negative device id", "POST", kForm, "", "device_id=-5", -5, 0},
      {"plus sign on a signed field", "GET", "", "device_id=%2B3", "", 3, 0},
      {"query only", "GET", "", "proxy_port=10001", "", 0, 10001},
      {"body values before query values", "POST", kForm, "device_id=5", "device_id=2", 5, 0},
      {"form type with parameters, any case", "POST", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "",
       "device_id=6", 6, 0},
      {"form body of a GET not read", "GET", kForm, "", "device_id=2", 0, 0},
      {"other body types not read", "POST", "text/plain", "", "device_id=2", 0, 0},
      {"escaped names and values", "GET", "", "device%5Fid=1%32", "", 12, 0},
  };
  for (const auto& c : cases) {
    Record out;
    Status st = bind(makeRequest(c), out);
    // Stops the test at the first refused row, because the values checked below mean something
    // only after a success.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    EXPECT_EQ(out.DeviceID, c.wantDeviceID) << c.name;
    EXPECT_EQ(out.ProxyPort, c.wantProxyPort) << c.name;
  }
}

TEST(BindingRequest, FailsWithTheDecodersTexts) {
  // Numbers must fit the field's own type: 2147483648 is one more than an int32_t holds. A plain +
  // in a query stands for a space, so device_id=+3+ arrives as " 3 " and is refused, while %2B5
  // arrives as +5 and is refused only because the port is unsigned. JSON is as strict: 3.0 is no
  // int32 although it is whole. Names appear in the texts as the client sent them, with quotes and
  // newlines escaped.
  const Case cases[] = {
      {"value not a number", "POST", kForm, "", "device_id=abc", 0, 0,
       R"(schema: error converting value for "device_id")"},
      {"name kept as sent", "POST", kForm, "", "DEVICE_ID=abc", 0, 0,
       R"(schema: error converting value for "DEVICE_ID")"},
      {"unknown name beside a valid one", "POST", kForm, "", "device_id=3&foo=1", 0, 0,
       R"(schema: invalid path "foo")"},
      {"negative port", "POST", kForm, "", "proxy_port=-5", 0, 0,
       R"(schema: error converting value for "proxy_port")"},
      {"plus sign on an unsigned field", "GET", "", "proxy_port=%2B5", "", 0, 0,
       R"(schema: error converting value for "proxy_port")"},
      {"device id beyond 32 bits", "GET", "", "device_id=2147483648", "", 0, 0,
       R"(schema: error converting value for "device_id")"},
      {"spaces around a number", "GET", "", "device_id=+3+", "", 0, 0,
       R"(schema: error converting value for "device_id")"},
      {"nested name", "GET", "", "device_id.x=1", "", 0, 0, R"(schema: invalid path "device_id.x")"},
      {"name quoted with escapes", "GET", "", "a%22%0Ab=1", "", 0, 0, R"(schema: invalid path "a\"\nb")"},
      {"extra field next to a port", "GET", "", "proxy_port=10001&x=1", "", 0, 0, R"(schema: invalid path "x")"},
      {"semicolon separator", "GET", "", "device_id=1;proxy_port=2", "", 0, 0,
       "invalid semicolon separator in query"},
      {"bad escape", "GET", "", "device_id=%zz", "", 0, 0, R"(invalid URL escape "%zz")"},
      {"bad escape at the end", "GET", "", "device_id=1%2", "", 0, 0, R"(invalid URL escape "%2")"},
      {"malformed content type", "POST", "/json", "", "device_id=1", 0, 0, "mime: no media type"},
      {"duplicate media parameter", "POST", kForm + "; a=1; A=2", "", "device_id=1", 0, 0,
       "mime: duplicate parameter name"},
      {"json string member", "POST", kJSON, "", R"({"device_id":"3"})", 0, 0,
       R"(json: cannot unmarshal string into field "device_id" of type int32)"},
      {"json fraction", "POST", kJSON, "", R"({"device_id":3.0})", 0, 0,
       R"(json: cannot unmarshal number into field "device_id" of type int32)"},
      {"json negative port", "POST", kJSON, "", R"({"proxy_port":-1})", 0, 0,
       R"(json: cannot unmarshal number into field "proxy_port" of type uint32)"},
      {"json beyond 32 bits", "POST", kJSON, "", R"({"device_id":2147483648})", 0, 0,
       R"(json: cannot unmarshal number into field "device_id" of type int32)"},
      {"json array", "POST", kJSON, "", "[1]", 0, 0, "json: cannot unmarshal array into the request"},
      {"empty json body", "POST", kJSON, "", "", 0, 0, "EOF"},
      {"blank json body", "POST", kJSON, "", " \r\n", 0, 0, "EOF"},
  };
  for (const auto& c : cases) {
    Record out;
    Status st = bind(makeRequest(c), out);
    ASSERT_FALSE(st.ok()) << c.name;
    // Each row of this table must set wantError, since an empty optional is dereferenced here
    // without a check. The wanted numbers are not looked at.
    EXPECT_EQ(st.error().text(), *c.wantError) << c.name;
  }
}

// The first failure's text is followed by the number of the others, with "error" in the singular
// for one: two bad names give "(and 1 other error)", three give "(and 2 other errors)".
TEST(BindingRequest, CountsFurtherFailuresAfterTheFirst) {
  const struct {
    std::string query;
    std::vector<std::string> each;  // the per-name texts; any one of them may come first
    std::string suffix;
  } cases[] = {
      {"foo=1&bar=2", {R"(schema: invalid path "foo")", R"(schema: invalid path "bar")"}, " (and 1 other error)"},
      {"foo=1&device_id=x&bar=2",
       {R"(schema: invalid path "foo")", R"(schema: error converting value for "device_id")",
        R"(schema: invalid path "bar")"},
       " (and 2 other errors)"},
  };
  for (const auto& c : cases) {
    Record out;
    Status st = bind(Request{"GET", "/", c.query, {}, ""}, out);
    ASSERT_FALSE(st.ok()) << c.query;
    const std::string& text = st.error().text();
    bool matched = false;
    // The whole text must equal one candidate plus the suffix, so a wrong count fails even when
    // the name is right. Which name leads is settled by NamesTheFailureWhoseNameCameFirst.
    for (const auto& first : c.each) matched = matched || text == first + c.suffix;
    EXPECT_TRUE(matched) << c.query << " gave " << text;
  }
}

// A failure does not undo the fields that converted, so a Record with values in it is no sign of
// success; the Status has to be checked before the values are used.
TEST(BindingRequest, FieldsThatConvertedKeepTheirValuesBesideAFailure) {
  Record out;
  Status st = bind(Request{"GET", "/", "device_id=4&proxy_port=x", {}, ""}, out);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(out.DeviceID, 4);
}

TEST(BindingRequest, RefusesAFormBodyOverTenMebibytes) {
  Record out;
  // The padding alone is 10485760 bytes and the 16 bytes in front of it push the body over the
  // limit. pad is also an unknown name, so the wanted text shows that the size refusal is reported
  // in place of a name error.
  Request r{"POST", "/", "", {}, "device_id=1&pad=" + std::string(10u << 20, 'a')};
  r.header.add("Content-Type", kForm);
  Status st = bind(r, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "http: POST too large");
}

// Together with the test above this fixes the limit as inclusive: 10485760 bytes pass.
TEST(BindingRequest, TakesAFormBodyOfExactlyTenMebibytes) {
  Record out;
  const std::string fields = "device_id=7&proxy_port=";
  // The 23 bytes of fields are filled up with 10485737 zeros. They form the value of proxy_port,
  // which is still the number 0, so the long value neither overflows nor brings in an unknown
  // name.
  Request r{"POST", "/", "", {}, fields + std::string((10u << 20) - fields.size(), '0')};
  r.header.add("Content-Type", kForm);
  Status st = bind(r, out);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(out.DeviceID, 7);
}

// Each distinct name counts once, however often it comes, and names that differ in letter case are
// distinct names; a form of a couple of hundred thousand fields is read whole.
TEST(BindingRequest, CountsEachDistinctNameOnceInLargeForms) {
  std::string body = "device_id=9";
  // Adds the 200000 unknown names f0 to f199999. That is about 2 MB, well under the size limit, so
  // the form is decoded and not refused for its length.
  for (int i = 0; i < 200000; ++i) body += "&f" + std::to_string(i) + "=1";
  // The repeats of f0 add no failure, while F0 adds exactly one for its 1000 appearances. That
  // makes 200001 failures in all: f0, which came first, and 200000 others.
  for (int i = 0; i < 1000; ++i) body += "&f0=2&F0=3";
  Request r{"POST", "/", "", {}, body};
  r.header.add("Content-Type", kForm);
  Record out;
  Status st = bind(r, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), R"(schema: invalid path "f0" (and 200000 other errors))");
  EXPECT_EQ(out.DeviceID, 9);
}

// A name takes its place from its first appearance, even if the value that fails comes later. In
// the last row Device_ID opens the query with a good 1 and fails through its final y, yet it is
// named ahead of device_id and bar. Device_ID and device_id count as two failures although both
// mean the same field.
TEST(BindingRequest, NamesTheFailureWhoseNameCameFirst) {
  const struct {
    std::string query;
    std::string want;
  } cases[] = {
      {"device_id=x&foo=1", R"(schema: error converting value for "device_id" (and 1 other error))"},
      {"foo=1&device_id=x", R"(schema: invalid path "foo" (and 1 other error))"},
      {"proxy_port=1&foo=1&device_id=1&device_id=x", R"(schema: invalid path "foo" (and 1 other error))"},
      {"Device_ID=1&device_id=x&bar=2&Device_ID=y",
       R"(schema: error converting value for "Device_ID" (and 2 other errors))"},
  };
  for (const auto& c : cases) {
    Record out;
    Status st = bind(Request{"GET", "/", c.query, {}, ""}, out);
    ASSERT_FALSE(st.ok()) << c.query;
    EXPECT_EQ(st.error().text(), c.want) << c.query;
  }
}

}  // namespace
}  // namespace korvane::api
