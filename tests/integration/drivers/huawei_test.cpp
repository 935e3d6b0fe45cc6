/*
 * Checks the Huawei driver and its two reset strategies against a simulated modem, by the returned
 * errors and by the requests the modem recorded. A test starts a simulator, switches faults or
 * settings on through its configuration, runs a driver or strategy call on the event loop and then
 * compares the recorded lines, headers and bodies. Tests that need a driver detect it while the
 * modem still behaves, because detection asks for the same information document that later cases
 * break. The simulator keeps its records and settings across cases, so the loops take counts
 * beforehand and reset the configuration.
 */
#include "driver_test.hpp"
#include "drivers/huawei_lte.hpp"

#include <boost/json/value.hpp>

namespace korvane::testing {
namespace {

// Written as the simulator records a request, method and path with one space, because the tests
// compare these strings with its recorded lines directly.
constexpr const char* kInfo = "GET /api/device/basic_information";
constexpr const char* kToken = "GET /api/webserver/token";
constexpr const char* kDataSwitch = "POST /api/dialup/mobile-dataswitch";
constexpr const char* kRegister = "POST /api/net/register";
constexpr const char* kPage = "GET /html/content.html";
constexpr const char* kGetMode = "GET /api/net/net-mode";
constexpr const char* kSetMode = "POST /api/net/net-mode";

// The order is part of the expectation. The data switch appears twice since the E3276 reset posts
// it once to turn data off and, after the register request, once more to turn it on.
const std::vector<std::string> kE3276Reset = {kToken, kDataSwitch, kRegister, kDataSwitch};
const std::vector<std::string> kE3372Reset = {kPage, kGetMode, kSetMode};

// Prefix of each expected request body. Bodies are compared as whole strings, so a change in
// quoting or spacing here or in the driver fails the tests.
const std::string kDecl = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Marks an expected error that is the HTTP client's own text, whose wording is the client's business.
constexpr const char* kClientError = "<the client's error>";

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// Compares texts exactly, except for the client's own errors: there it is enough that some error
// came back and that it is none of the fixed texts listed here. A new fixed text in the driver
// belongs in that list, or it would pass for a client error.
void expectError(const std::string& got, const std::string& want) {
  if (want == kClientError) {
    EXPECT_FALSE(got.empty());
    for (const char* own : {"huawei lte driver error", "huaweiLTE cannot get token", "huaweiLTE cannot reset ip",
                            "huaweiLTE cannot get current network mode", "change mobile data status error"})
      EXPECT_NE(got, own);
  } else {
    EXPECT_EQ(got, want);
  }
}

// Only the headers the driver sets: no content type, no cookie, the body with its length.
void expectTokenPost(const RecordedRequest& r, const std::string& body, const std::string& token) {
  EXPECT_EQ(r.body, body);
  // Comparing with a one-element list also fails when the header is sent twice, not just when its
  // value is wrong.
  EXPECT_EQ(r.headerValues("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(r.headerValues("__RequestVerificationToken"), std::vector<std::string>{token});
  // The lookup above uses the mixed-case name, so it does not show how the name was spelt. The raw
  // names are scanned to prove that it goes out in lower case.
  bool lowerCaseOnWire = false;
  for (const auto& [name, value] : r.headers) lowerCaseOnWire |= name == "__requestverificationtoken";
  EXPECT_TRUE(lowerCaseOnWire);
  // Cookies are left to the callers, since the E3372 post carries one and the E3276 posts do not.
  EXPECT_TRUE(r.headerValues("Content-Type").empty());
}

class HuaweiDriver : public DriverTest {};

TEST_F(HuaweiDriver, DeviceNameIsReadFromTheDocumentAlone) {
  struct Case {
    const char* config;
    std::string name;   // when the read succeeds
    std::string error;  // otherwise
  };
  // Name and product family are joined with one space, so "E3276" and "UMTS" give "E3276 UMTS",
  // and a document with both missing still succeeds with a lone space.
  const Case cases[] = {
      {"{}", "E3372h-320 LTE", ""},
      // An error status with a readable document counts by the document.
      {R"({"fail": {"info": "status-500"}})", "E3372h-320 LTE", ""},
      {R"({"fail": {"info": "empty"}})", " ", ""},
      {R"({"deviceName": "E3276", "productFamily": "UMTS"})", "E3276 UMTS", ""},
      {R"({"fail": {"info": "error-root"}})", "", "root element is <error>, not <response>"},
      {R"({"fail": {"info": "not-xml"}})", "", "Start-end tags mismatch at offset 37"},
      {R"({"fail": {"info": "close"}})", "", "huawei lte driver error"},
  };
  auto sim = startModem("e3372");
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Puts back the defaults before the case's own settings, so that neither a fault nor a changed
    // name leaks into the next case.
    sim->configure(R"({"fail": null, "deviceName": "E3372h-320", "productFamily": "LTE"})");
    sim->configure(c.config);
    auto name = runOnLoop(driver->GetDeviceName());
    // Successful cases expect an empty error text, so an unexpected failure is caught here even
    // though the name check below is skipped.
    EXPECT_EQ(errorText(name), c.error);
    if (name.ok()) {
      EXPECT_EQ(*name, c.name);
    }
  }
}

// The strategy is chosen by the device name, case-sensitively: "E3276" anywhere picks the E3276 one.
TEST_F(HuaweiDriver, DeviceNameChoosesTheResetStrategy) {
  struct Case {
    const char* deviceName;
    const std::vector<std::string>& reset;
  };
  // A name holding both model numbers takes the E3276 strategy. Names without "E3276", such as
  // "B593s-22" or the lower-case "e3276", fall to the E3372 one.
  const Case cases[] = {
      {"E3276", kE3276Reset},       {"E3372h-E3276", kE3276Reset}, {"E3372h-320", kE3372Reset},
      {"B593s-22", kE3372Reset},    {"e3276", kE3372Reset},
  };
  auto sim = startModem("e3276");
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceName);
    // The name changes after detection while the driver object stays the same, so the strategy
    // must be chosen afresh at each reset from the name read just before it.
    sim->configure(boost::json::serialize(boost::json::object{{"deviceName", c.deviceName}}));
    const size_t before = sim->lines().size();
    EXPECT_EQ(errorText(runOnLoop(driver->ResetIP())), "");
    std::vector<std::string> want = {kInfo};
    want.insert(want.end(), c.reset.begin(), c.reset.end());
    EXPECT_EQ(linesFrom(*sim, before), want);
  }
}

TEST_F(HuaweiDriver, E3276ResetOnTheWire) {
  auto sim = startModem("e3276");
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  ASSERT_EQ(errorText(runOnLoop(driver->ResetIP())), "");

  auto requests = sim->requests();
  // Request 0 is the detection probe and 1 the name read that opens the reset; then come the token
  // (2), data off (3), register (4) and data on (5).
  ASSERT_EQ(requests.size(), 6u);
  // One token serves all three posts; it is not fetched again between them.
  const std::string token = str(sim->state().at("token"));
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(requests[i].body.empty());
    EXPECT_TRUE(requests[i].headerValues("__RequestVerificationToken").empty());
    EXPECT_TRUE(requests[i].headerValues("Cookie").empty());
  }
  expectTokenPost(requests[3], kDecl + "<request><dataswitch>0</dataswitch></request>", token);
  expectTokenPost(requests[4], kDecl + "<request><Mode>0</Mode><Plmn></Plmn><Rat></Rat></request>", token);
  expectTokenPost(requests[5], kDecl + "<request><dataswitch>1</dataswitch></request>", token);
  for (size_t i : {3, 4, 5}) EXPECT_TRUE(requests[i].headerValues("Cookie").empty());
  EXPECT_EQ(sim->state().at("acceptedResets").as_int64(), 1);
}

TEST_F(HuaweiDriver, E3372ResetOnTheWire) {
  auto sim = startModem("e3372");
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  ASSERT_EQ(errorText(runOnLoop(driver->ResetIP())), "");

  auto requests = sim->requests();
  // Request 0 is the detection probe, 1 the name read, 2 the page, 3 the mode read and 4 the mode
  // write.
  ASSERT_EQ(requests.size(), 5u);
  auto state = sim->state();
  // The session comes from the page fetched in request 2, so the cookie can appear from request 3
  // on.
  const std::string cookie = "SessionID=" + str(state.at("pageSession"));
  EXPECT_TRUE(requests[2].headerValues("Cookie").empty());  // the page itself is asked for without one
  EXPECT_EQ(requests[3].headerValues("Cookie"), std::vector<std::string>{cookie});
  EXPECT_TRUE(requests[3].body.empty());
  EXPECT_TRUE(requests[3].headerValues("__RequestVerificationToken").empty());
  // The second of the page's tokens.
  expectTokenPost(requests[4],
                  kDecl + "<request><NetworkMode>03</NetworkMode><NetworkBand>2000000680380</NetworkBand>"
                          "<LTEBand>7FFFFFFFFFFFFFFF</LTEBand></request>",
                  str(state.at("pageTokens").as_array().at(1)));
  EXPECT_EQ(requests[4].headerValues("Cookie"), std::vector<std::string>{cookie});
  EXPECT_EQ(state.at("acceptedResets").as_int64(), 1);
}

TEST_F(HuaweiDriver, E3372WritesTheOtherOfTwoModes) {
  struct Case {
    const char* config;
    const char* mode;
    const char* lteBand;
  };
  // Just the exact text "03" leads to "00"; anything else, even "3" or no mode at all, leads to
  // "03". The LTE band changes along with the mode, while the network band stays the same.
  const Case cases[] = {
      {R"({"netMode": "03"})", "00", "80800C5"},
      {R"({"netMode": "00"})", "03", "7FFFFFFFFFFFFFFF"},
      {R"({"netMode": "02"})", "03", "7FFFFFFFFFFFFFFF"},
      {R"({"netMode": "3"})", "03", "7FFFFFFFFFFFFFFF"},
      {R"({"fail": {"mode-get": "empty-mode"}})", "03", "7FFFFFFFFFFFFFFF"},
      {R"({"fail": {"mode-get": "missing-mode"}})", "03", "7FFFFFFFFFFFFFFF"},
  };
  auto sim = startModem("e3372");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Clears the fault but not the mode. The "3" case leaves the modem at "03", so if the
    // empty-mode fault did not take effect, the reset would write "00" and the case would fail.
    sim->configure(R"({"fail": null})");
    sim->configure(c.config);
    // Calls the strategy directly, without a driver, so no device name is read first and the model
    // does not have to be detected.
    ASSERT_EQ(errorText(runOnLoop(drivers::huaweiLteE3372Singleton().ResetIP(modemClient(), sim->endpoint()))), "");
    EXPECT_EQ(sim->requests().back().body,
              kDecl + "<request><NetworkMode>" + c.mode + "</NetworkMode><NetworkBand>2000000680380</NetworkBand>"
                      "<LTEBand>" + c.lteBand + "</LTEBand></request>");
  }
  // Back and forth: each reset writes the other setting.
  sim->configure(R"({"fail": null, "netMode": "00"})");
  // Starting from "00", the resets write "03", "00" and "03". The value is read back from the
  // simulator, which shows that each reset works from what the one before stored.
  for (const char* mode : {"03", "00", "03"}) {
    ASSERT_EQ(errorText(runOnLoop(drivers::huaweiLteE3372Singleton().ResetIP(modemClient(), sim->endpoint()))), "");
    EXPECT_EQ(str(sim->state().at("config").at("netMode")), mode);
  }
}

TEST_F(HuaweiDriver, E3372TokenPageAndSession) {
  struct Case {
    const char* fail;
    size_t tokenIndex;  // which of the page's tokens goes out
    bool cookie;        // whether the page set a session
  };
  const Case cases[] = {
      {"page=short", 1, true},       // shorter than the 1024 bytes looked at
      {"page=edge-tag", 1, true},    // the second tag ends with the last byte looked at
      {"page=three-tags", 1, true},  // the second tag, not the last
      {"page=two-cookies", 1, true},  // the last SessionID counts (the simulator accepts only that one)
      {"page=no-cookie", 1, false},   // "SessionID=" with nothing after it, and the reset goes on
  };
  auto sim = startModem("e3372");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    sim->configure(failConfig(c.fail));
    // One simulator serves all cases and its request list keeps growing, so the indexes below
    // count from here: the page is at +0, the mode read at +1 and the mode write at +2.
    const size_t before = sim->requests().size();
    const auto accepted = sim->state().at("acceptedResets").as_int64();
    ASSERT_EQ(errorText(runOnLoop(drivers::huaweiLteE3372Singleton().ResetIP(modemClient(), sim->endpoint()))), "");
    // Read after the reset, so that the session and tokens are those of the page this reset
    // fetched.
    auto state = sim->state();
    auto requests = sim->requests();
    ASSERT_EQ(requests.size(), before + 3);
    // Without a session the header is still sent, with an empty value, on both requests that
    // follow the page.
    const std::string cookie = c.cookie ? "SessionID=" + str(state.at("pageSession")) : "SessionID=";
    EXPECT_EQ(requests[before + 1].headerValues("Cookie"), std::vector<std::string>{cookie});
    EXPECT_EQ(requests[before + 2].headerValues("Cookie"), std::vector<std::string>{cookie});
    EXPECT_EQ(requests[before + 2].headerValues("__RequestVerificationToken"),
              std::vector<std::string>{str(state.at("pageTokens").as_array().at(c.tokenIndex))});
    EXPECT_EQ(state.at("acceptedResets").as_int64(), accepted + 1);
  }
}

// Each failure ends the strategy at that step with its own text; the driver turns any of them into
// "huawei lte driver error". Nothing after the failing step is sent.
TEST_F(HuaweiDriver, StrategyFailuresStopAtTheFailingStep) {
  struct Case {
    const char* model;
    const char* fail;
    std::string error;
    std::vector<std::string> lines;
  };
  // The error column is what the strategy itself returns, and the lines end with the request that
  // failed. Turning data off and on share one path, so a "switch-on" fault shows as the full E3276
  // sequence, a "switch-off" fault as its first two lines.
  const Case cases[] = {
      {"e3276", "token=close", "huawei lte driver error", {kToken}},
      {"e3276", "token=error-root", "root element is <error>, not <response>", {kToken}},
      {"e3276", "switch-off=ack-space", "change mobile data status error", {kToken, kDataSwitch}},
      {"e3276", "switch-off=ack-linebreak", "change mobile data status error", {kToken, kDataSwitch}},
      {"e3276", "switch-off=error-root", "root element is <error>, not <response>", {kToken, kDataSwitch}},
      {"e3276", "switch-off=close", kClientError, {kToken, kDataSwitch}},
      {"e3276", "register=error-root", "root element is <error>, not <response>", {kToken, kDataSwitch, kRegister}},
      {"e3276", "register=ack-space", "change mobile data status error", {kToken, kDataSwitch, kRegister}},
      {"e3276", "switch-on=not-xml", "Start-end tags mismatch at offset 37", kE3276Reset},
      {"e3372", "page=one-tag", "huaweiLTE cannot get token", {kPage}},
      {"e3372", "page=late-tag", "huaweiLTE cannot get token", {kPage}},  // one byte past the limit
      {"e3372", "page=tag-slash", "huaweiLTE cannot get token", {kPage}},
      {"e3372", "page=tag-space", "huaweiLTE cannot get token", {kPage}},
      {"e3372", "page=close", kClientError, {kPage}},
      {"e3372", "mode-get=error-root", "huaweiLTE cannot get current network mode", {kPage, kGetMode}},
      {"e3372", "mode-get=not-xml", "huaweiLTE cannot get current network mode", {kPage, kGetMode}},
      {"e3372", "mode-get=close", kClientError, {kPage, kGetMode}},
      {"e3372", "mode-set=status-500", "huaweiLTE cannot reset ip", kE3372Reset},
      {"e3372", "mode-set=ack-space", "huaweiLTE cannot reset ip", kE3372Reset},
      {"e3372", "mode-set=ack-linebreak", "huaweiLTE cannot reset ip", kE3372Reset},
      {"e3372", "mode-set=error-root", "huaweiLTE cannot reset ip", kE3372Reset},
      {"e3372", "mode-set=close", kClientError, kE3372Reset},
  };
  // One simulator and one driver per model, detected before any fault is set; cases of the other
  // model are skipped.
  for (const char* model : {"e3276", "e3372"}) {
    auto sim = startModem(model);
    auto driver = detect(*sim);
    ASSERT_TRUE(driver);
    auto& strategy = std::string(model) == "e3276" ? drivers::huaweiLteE3276Singleton()
                                                    : drivers::huaweiLteE3372Singleton();
    for (const Case& c : cases) {
      if (std::string(c.model) != model) continue;
      SCOPED_TRACE(std::string(c.model) + " " + c.fail);
      // The fault stays on for both runs below, first the strategy alone and then the driver
      // around it, and is cleared at the end of the case.
      sim->configure(failConfig(c.fail));

      size_t before = sim->lines().size();
      expectError(errorText(runOnLoop(strategy.ResetIP(modemClient(), sim->endpoint()))), c.error);
      EXPECT_EQ(linesFrom(*sim, before), c.lines);

      before = sim->lines().size();
      // The same fault seen through the driver: the strategy's text is replaced by the general
      // one, and the name read comes before the strategy's requests.
      EXPECT_EQ(errorText(runOnLoop(driver->ResetIP())), "huawei lte driver error");
      std::vector<std::string> want = {kInfo};
      want.insert(want.end(), c.lines.begin(), c.lines.end());
      EXPECT_EQ(linesFrom(*sim, before), want);
      sim->configure(R"({"fail": null})");
    }
  }
}

// A reset starts by reading the device name; its failure comes back unchanged.
TEST_F(HuaweiDriver, ResetHandsOnTheDeviceNameError) {
  // Unlike a strategy error, the parser's text for an error document reaches the caller here
  // instead of the general driver error.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"fail": {"info": "error-root"}})", "root element is <error>, not <response>"},
      {R"({"fail": {"info": "close"}})", "huawei lte driver error"},
  };
  auto sim = startModem("e3372");
  auto driver = detect(*sim);
  ASSERT_TRUE(driver);
  for (const auto& [config, error] : cases) {
    SCOPED_TRACE(config);
    sim->configure(config);
    size_t before = sim->lines().size();
    EXPECT_EQ(errorText(runOnLoop(driver->ResetIP())), error);
    // With no name there is no strategy to choose, so the name read is the single request sent.
    EXPECT_EQ(linesFrom(*sim, before), std::vector<std::string>{kInfo});
  }
}

}  // namespace
}  // namespace korvane::testing
