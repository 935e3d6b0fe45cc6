// The endpoints over a real connection: binding failures and their texts, the listings and the reset
// targets that can be told apart without a modem. The network namespace holds no adapter unless a test
// adds one, so no request can reach a real modem.

#include "client.hpp"
#include "fixture.hpp"
#include "proxy/manager.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::api::test {
namespace {

const std::string kJSON = "Content-Type: application/json\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
// The line feed after the JSON belongs to the answer; bodies are compared whole, so it must stay.
const std::string kInvalidDevice = R"({"message":"invalid network device","success":false})" "\n";

std::string failure(const std::string& escapedMessage) {
  return R"({"message":")" + escapedMessage + R"(","success":false})" "\n";
}

struct Case {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
};

// Each case gets a connection of its own, so one answer cannot affect the next. The checks are
// EXPECTs: a failing case is reported by name and the remaining ones still run.
void runAll(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    Reply r = roundTrip(serverPort(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
  }
}

// Binding fails before any adapter is looked at, so these need no namespace.
TEST(ResetDeviceIP, BindingFailuresAnswer500WithTheText) {
  // Each input breaks at a different step of binding: the JSON type, the missing body, the form
  // value, the unknown name. Of a repeated value the last one counts, so device_id=1&device_id=abc
  // fails on abc; the same pair in reverse order binds and is found among the 400 answers below.
  runAll({
      {"JSON string member", request("POST", "/api/v1/reset-device-ip", kJSON, R"({"device_id":"3"})"), 500,
       failure(R"(json: cannot unmarshal string into field \"device_id\" of type int32)")},
      {"JSON with a charset", request("POST", "/api/v1/reset-device-ip", "Content-Type: application/json; charset=utf-8\r\n",
                                      R"({"device_id":"3"})"),
       500, failure(R"(json: cannot unmarshal string into field \"device_id\" of type int32)")},
      {"empty JSON body", request("POST", "/api/v1/reset-device-ip", kJSON), 500, failure("EOF")},
      {"form value not a number", request("POST", "/api/v1/reset-device-ip", kForm, "device_id=abc"), 500,
       failure(R"(schema: error converting value for \"device_id\")")},
      {"last repeated value decides", request("POST", "/api/v1/reset-device-ip", kForm, "device_id=1&device_id=abc"),
       500, failure(R"(schema: error converting value for \"device_id\")")},
      {"negative port", request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=-1"), 500,
       failure(R"(schema: error converting value for \"proxy_port\")")},
      {"unknown name beside a valid one", request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=10001&x=1"), 500,
       failure(R"(schema: invalid path \"x\")")},
      {"HTML-sensitive name escaped", request("GET", "/api/v1/reset-proxy-ip-app?%3Cb%3E%26=1"), 500,
       failure(R"(schema: invalid path \"\u003cb\u003e\u0026\")")},
  });
}

// Either name may be the one reported, with the other only counted, so both texts are accepted.
// For foo=1&bar=2 the answer names foo or bar and ends in "(and 1 other error)".
TEST(ResetDeviceIP, TwoUnknownNamesCountTheSecond) {
  Reply r = roundTrip(serverPort(), request("GET", "/api/v1/reset-proxy-ip-app?foo=1&bar=2"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body == failure(R"(schema: invalid path \"foo\" (and 1 other error))") ||
              r.body == failure(R"(schema: invalid path \"bar\" (and 1 other error))"))
      << r.body;
}

// A request that binds goes on to look for its adapter; with none here, that ends in 400. The
// difference between 400 and 500 shows whether and how the input was read.
TEST(ResetDeviceIP, BoundRequestsWithoutATargetAnswer400) {
  // These requests get past binding and look for an adapter, so on the host's own network device 3
  // could be a real one.
  REQUIRE_ISOLATION();
  // The inputs are chosen so that a different reading would change the status. The body
  // {"device_id":"x"} would give 500 if it were parsed as JSON, so 400 shows that it was not.
  // DEVICE_ID=3 would give 500 as an unknown name, so 400 shows that form names match without
  // regard to case.
  runAll({
      {"JSON with a charset", request("POST", "/api/v1/reset-device-ip", "Content-Type: application/json; charset=utf-8\r\n",
                                      R"({"device_id":3})"),
       400, kInvalidDevice},
      {"capitalised JSON type is a form, body not read",
       request("POST", "/api/v1/reset-device-ip", "Content-Type: Application/JSON\r\n", R"({"device_id":"x"})"), 400,
       kInvalidDevice},
      {"no content type, body not read", request("POST", "/api/v1/reset-device-ip", "", R"({"device_id":"x"})"), 400,
       kInvalidDevice},
      {"empty form value", request("POST", "/api/v1/reset-device-ip", kForm, "device_id="), 400, kInvalidDevice},
      {"form name in capitals", request("POST", "/api/v1/reset-device-ip", kForm, "DEVICE_ID=3"), 400, kInvalidDevice},
      {"last repeated value decides", request("POST", "/api/v1/reset-device-ip", kForm, "device_id=abc&device_id=1"),
       400, kInvalidDevice},
      {"negative device id", request("POST", "/api/v1/reset-device-ip", kForm, "device_id=-1"), 400, kInvalidDevice},
      {"neither field", request("GET", "/api/v1/reset-proxy-ip-app"), 400, kInvalidDevice},
      {"port no proxy has", request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=10001"), 400, kInvalidDevice},
      {"JSON members other than the two ignored",
       request("POST", "/api/v1/reset-device-ip", kJSON, R"({"device_id":3,"extra":[1,{"a":null}]})"), 400,
       kInvalidDevice},
  });
}

// One adapter, index 7, behind a gateway where no modem answers; its proxy port 10001 is running.
class WithAdapter : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but GoogleTest still calls TearDown.
  void SetUp() override {
    REQUIRE_ISOLATION();
    addAdapter(7, "kvapi7", "10.77.0.2", "10.77.0.1");
    proxy::instance entry;
    // Address, name and id repeat those of the link just added, so device id 7 and port 10001 lead
    // to the same adapter.
    entry.LocalIP = Address::parse("10.77.0.2");
    entry.Port = 10001;
    entry.DeviceName = "kvapi7";
    entry.DeviceID = 7;
    entry.IsRunning = true;
    proxy::Manager().setProxyInstance(7, 0, entry);
  }
  // Runs after a skipped SetUp too, when no link was added; hence the check before the link is
  // removed. The registry entry has to go in any case, since the registry outlives the test.
  void TearDown() override {
    proxy::Manager().unsetProxyInstance(7, 0);
    if (isolated()) removeAdapter("kvapi7");
  }
};

// This answer means that a target was found and only its driver is lacking. Binding failures are
// also 500, so it is the text that tells the two apart.
const std::string kNoDriver = R"({"message":"not found driver","success":false})" "\n";

// A device id that is not negative takes precedence over the port: device_id=8&proxy_port=10001
// ends in 400 although port 10001 has an adapter. With device_id=-3 the port is used instead, and
// the request gets as far as the driver.
TEST_F(WithAdapter, TheTargetIsTheAdapterOrTheOwnerOfThePort) {
  runAll({
      {"device id", request("POST", "/api/v1/reset-device-ip", kJSON, R"({"device_id":7})"), 500, kNoDriver},
      {"device id as a form", request("POST", "/api/v1/reset-device-ip", kForm, "device_id=7"), 500, kNoDriver},
      {"port of the adapter", request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=10001"), 500, kNoDriver},
      {"negative device id: the port decides", request("GET", "/api/v1/reset-proxy-ip-app?device_id=-3&proxy_port=10001"),
       500, kNoDriver},
      {"device id given: the port is ignored",
       request("GET", "/api/v1/reset-proxy-ip-app?device_id=8&proxy_port=10001"), 400, kInvalidDevice},
      {"unknown device id", request("POST", "/api/v1/reset-device-ip", kJSON, R"({"device_id":8})"), 400, kInvalidDevice},
      {"unknown port", request("GET", "/api/v1/reset-proxy-ip-app?proxy_port=10002"), 400, kInvalidDevice},
  });
}

// The same adapter that makes a single reset end in 500 does not make the reset of all fail.
TEST_F(WithAdapter, ResetOfAllAnswersSuccessWhenNoModemHasADriver) {
  runAll({{"reset all", request("POST", "/api/v1/reset-all-ip"), 200, R"({"data":null,"success":true})" "\n"}});
}

// Lists without entries must be written as [], while the reset, which has no data to give, answers
// null. The reset is sent a text/plain body to show that neither its type nor its content matters.
TEST(Listings, EmptyListsAreArraysNotNull) {
  REQUIRE_ISOLATION();
  runAll({
      {"devices", request("GET", "/api/v1/list-devices"), 200, R"({"data":[],"success":true})" "\n"},
      {"proxies", request("GET", "/api/v1/proxy-server"), 200, R"({"data":[],"success":true})" "\n"},
      {"reset of all without adapters", request("POST", "/api/v1/reset-all-ip", "Content-Type: text/plain\r\n", "x"), 200,
       R"({"data":null,"success":true})" "\n"},
  });
}

// Fills the registry directly, without creating links, so the listing can be checked for entries
// whose devices do not exist.
TEST(Listings, ProxiesInAscendingPortOrderWithTheirRegistryState) {
  REQUIRE_ISOLATION();
  auto add = [](int32_t device, int32_t index, uint32_t port, const char* local, bool running) {
    proxy::instance entry;
    entry.LocalIP = Address::parse(local);
    entry.Port = port;
    entry.DeviceName = "usb" + std::to_string(device);
    entry.DeviceID = device;
    entry.IsRunning = running;
    proxy::Manager().setProxyInstance(device, index, entry);
  };
  // The ports go in as 10003, 20001, 10001, 10002, so neither insertion order nor device order
  // gives the expected list: sorted by device, both entries of usb4 would come before those of
  // usb12.
  add(12, 0, 10003, "10.1.0.2", true);
  add(4, 1, 20001, "fd00::2", true);
  add(12, 1, 10001, "10.1.0.3", false);
  add(4, 0, 10002, "10.2.0.2", true);
  // The registry is shared by the whole process, and an entry left behind would break the test
  // that expects empty lists. The destructor clears the entries on every way out of the test.
  struct Cleanup {
    ~Cleanup() {
      // These must be the same device and index pairs as in the add calls above; a further entry
      // needs its pair here too.
      for (auto [device, index] : {std::pair{12, 0}, {4, 1}, {12, 1}, {4, 0}}) proxy::Manager().unsetProxyInstance(device, index);
    }
  } cleanup;
  // No enumeration has recorded a gateway for these addresses, so no driver is looked for.
  runAll({{"proxies", request("GET", "/api/v1/proxy-server"), 200,
           R"({"data":[)"
           R"({"port":10001,"device_name":"usb12","device_id":12,"is_support_reset_ip":false,"is_running":false},)"
           R"({"port":10002,"device_name":"usb4","device_id":4,"is_support_reset_ip":false,"is_running":true},)"
           R"({"port":10003,"device_name":"usb12","device_id":12,"is_support_reset_ip":false,"is_running":true},)"
           R"({"port":20001,"device_name":"usb4","device_id":4,"is_support_reset_ip":false,"is_running":true})"
           R"(],"success":true})" "\n"}});
}

}  // namespace
}  // namespace korvane::api::test
