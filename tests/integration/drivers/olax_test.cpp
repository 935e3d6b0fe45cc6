/*
 * Exercises the Olax driver against a simulated modem: the exact requests it sends, the device
 * name it builds, and how a reset copes with refused commands, dropped connections and bad
 * replies. The fixture detects the driver before each test, which already leaves requests in the
 * record, so tests note the count first and look only at what follows. Faults are switched on
 * through the simulator's configuration and stay on, so loops that share one modem clear them
 * before each case.
 */
#include "driver_test.hpp"

#include <boost/json/value.hpp>

namespace korvane::testing {
namespace {

// Login, connect, disconnect and bearer commands all post to this path, so only their bodies tell
// them apart. The bodies are compared as whole strings, which makes the order of the fields
// matter.
constexpr const char* kCommand = "POST /goform/goform_set_cmd_process";
constexpr const char* kStatus = "GET /goform/goform_get_cmd_process";

// The credentials main() sets, each Base64 then form-encoded.
constexpr const char* kLogin = "goformId=LOGIN&password=w7x%2Bfn4%2FPj8%3D&username=YWR%2Bfn5taW4%2FPj8%3D";
// Part of every login and also the last command of a reset, so a full reset sends it twice.
constexpr const char* kConnect = "notCallback=true&goformId=CONNECT_NETWORK";
constexpr const char* kDisconnect = "notCallback=true&goformId=DISCONNECT_NETWORK";
constexpr const char* kAutoBearer = "goformId=SET_BEARER_PREFERENCE&BearerPreference=NETWORK_auto";

// Listed in the order expected on the wire. CommandsOnTheWire fills in Origin by its index, 3, so
// a new entry ahead of it means changing that index too.
const std::vector<std::pair<std::string, std::string>> kCommandHeaders = {
    {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
    {"X-Requested-With", "XMLHttpRequest"},
    {"Accept", "application/json, text/javascript, */*; q=0.01"},
    {"Origin", ""},  // the endpoint, filled in per modem
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
     "Safari/537.36"},
};

// Picks out the command bodies from index `from` on. Status queries are skipped, so the result
// does not depend on how often the driver polled.
std::vector<std::string> bodiesOfCommands(const std::vector<RecordedRequest>& requests, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < requests.size(); ++i)
    if (requests[i].line() == kCommand) out.push_back(requests[i].body);
  return out;
}

size_t countStatusQueries(const std::vector<RecordedRequest>& requests, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < requests.size(); ++i) n += requests[i].line() == kStatus;
  return n;
}

class OlaxDriver : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    sim_ = startModem("olax", {}, 1.5);
    driver_ = detect(*sim_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use driver_
    // without checking it.
    ASSERT_TRUE(driver_);
  }

  // Resets the modem and gives the error text and the log lines written meanwhile.
  std::pair<std::string, std::string> resetCapturingLog() {
    ::testing::internal::CaptureStderr();
    // runOnLoop returns once the reset has finished, so what the reset logged by then is in the
    // capture read below.
    std::string error = errorText(runOnLoop(driver_->ResetIP()));
    return {error, ::testing::internal::GetCapturedStderr()};
  }

  // Declared before driver_ and so destroyed after it: the fixture lets go of the driver while the
  // modem is still running.
  std::unique_ptr<ModemSim> sim_;
  std::shared_ptr<drivers::Driver> driver_;
};

// Sends nothing itself: the requests it checks are those that detection made in SetUp.
TEST_F(OlaxDriver, CommandsOnTheWire) {
  auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 4u);  // the Huawei probe, login, connect, status
  auto headers = kCommandHeaders;
  headers[3].second = sim_->endpoint();
  // Index 1 is the login and index 2 the connect command; both must carry the same headers.
  for (size_t i : {1, 2}) {
    const RecordedRequest& r = requests[i];
    // The five headers, each once, in the order set.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& [name, value] : headers) {
      // Comparing with a one-element list also fails if the header was sent twice.
      EXPECT_EQ(r.headerValues(name), std::vector<std::string>{value}) << name;
    }
    // headerValues ignores case, so this second pass checks the exact spelling and the relative
    // order. Headers outside the list, such as Host, may stand between them.
    for (const auto& h : r.headers)
      for (const auto& want : headers)
        if (h.first == want.first) seen.push_back(h);
    EXPECT_EQ(seen, headers);
    EXPECT_TRUE(r.headerValues("Cookie").empty());
    EXPECT_TRUE(r.headerValues("Referer").empty());
    EXPECT_EQ(r.headerValues("Content-Length"), std::vector<std::string>{std::to_string(r.body.size())});
  }
  EXPECT_EQ(requests[1].body, kLogin);
  EXPECT_EQ(requests[2].body, kConnect);

  const RecordedRequest& status = requests[3];
  EXPECT_EQ(status.query, "multi_data=1&cmd=hw_version,ppp_status");
  EXPECT_TRUE(status.body.empty());
  // Accept and User-Agent are left out here: this test makes no claim about them for a status
  // query.
  for (const char* name : {"Content-Type", "X-Requested-With", "Origin", "Cookie", "Referer"}) {
    EXPECT_TRUE(status.headerValues(name).empty()) << name;
  }
}

TEST_F(OlaxDriver, ResetSendsItsCommandsInOrderThenPollsUntilConnected) {
  // Detection has already left 4 requests, so the five commands take indexes 4 to 8 and the first
  // poll is at index 9, which is before + 5.
  const size_t before = sim_->requests().size();
  auto [error, log] = resetCapturingLog();
  EXPECT_EQ(error, "");
  EXPECT_EQ(log, "");
  auto requests = sim_->requests();
  EXPECT_EQ(bodiesOfCommands(requests, before),
            (std::vector<std::string>{kLogin, kConnect, kDisconnect, kAutoBearer, kConnect}));
  // Polling began after the last command and ended with the report of a connection.
  EXPECT_EQ(requests[before + 5].line(), kStatus);
  EXPECT_EQ(requests.back().line(), kStatus);
  EXPECT_GE(countStatusQueries(requests, before), 1u);
  auto state = sim_->state();
  EXPECT_EQ(std::string(state.at("pppStatus").as_string()), "ppp_connected");
  EXPECT_EQ(state.at("completedResets").as_int64(), 1);
}

// "Olax " is put in front unless the hardware version already contains "olax", in any case and at
// any position. "MF79U-olax" therefore stays as it is, while "O L A X" gets the prefix because its
// letters are not adjacent.
TEST_F(OlaxDriver, HardwareVersionMakesTheName) {
  const std::pair<const char*, std::string> cases[] = {
      {"U80_V1.0", "Olax U80_V1.0"},
      {"OLAX U80 Elite", "OLAX U80 Elite"},
      {"oLaX_u80", "oLaX_u80"},
      {"MF79U-olax", "MF79U-olax"},
      {"O L A X", "Olax O L A X"},
  };
  for (const auto& [hwVersion, name] : cases) {
    SCOPED_TRACE(hwVersion);
    sim_->configure(boost::json::serialize(boost::json::object{{"hwVersion", hwVersion}}));
    auto got = runOnLoop(driver_->GetDeviceName());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, name);
  }
}

// A name query also fails when the login or the connect command does, not just on a bad status
// reply. Whatever the cause, the caller sees the same error text.
TEST_F(OlaxDriver, DeviceNameFailures) {
  const char* cases[] = {
      R"({"hwVersion": ""})",
      R"({"fail": {"status": "hw-number"}})",
      R"({"fail": {"status": "not-json"}})",
      R"({"fail": {"status": "null"}})",
      R"({"fail": {"status": "close"}})",
      R"({"fail": {"login": "refuse"}})",
      R"({"fail": {"login": "close"}})",
      R"({"fail": {"connect": "result-1"}})",
  };
  for (const char* config : cases) {
    SCOPED_TRACE(config);
    // Undoes the previous case first. Without the version, the empty one from the first case would
    // remain and make the later cases fail for the wrong reason.
    sim_->configure(R"({"fail": null, "hwVersion": "U80"})");
    sim_->configure(config);
    EXPECT_EQ(errorText(runOnLoop(driver_->GetDeviceName())), "olax driver error");
  }
}

// A command counts by its reply's JSON alone: the text "0" or "success" under "result". A refused
// reset command is logged and the sequence goes on to the connect command.
TEST_F(OlaxDriver, RefusedResetCommandIsLoggedAndTheSequenceGoesOn) {
  const std::string refused = "olax driver error: device response failure";
  struct Case {
    const char* fail;
    std::string logLine;  // empty: accepted
  };
  // The number after "#" is the position among the reset commands: 0 for disconnect, 1 for bearer.
  // "result-number" is refused because only text counts. "close" yields no reply to judge, so its
  // line carries the driver's plain error instead of the refusal.
  const Case cases[] = {
      {"disconnect=result-zero", ""},
      {"disconnect=result-success", ""},
      {"disconnect=result-1", "olax driver error detail # 0 " + refused},
      {"disconnect=result-number", "olax driver error detail # 0 " + refused},
      {"disconnect=empty-object", "olax driver error detail # 0 " + refused},
      {"disconnect=not-json", "olax driver error detail # 0 " + refused},
      {"disconnect=null", "olax driver error detail # 0 " + refused},
      {"disconnect=refuse", "olax driver error detail # 0 " + refused},
      {"disconnect=close", "olax driver error detail # 0 olax driver error"},
      {"bearer=refuse", "olax driver error detail # 1 " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    sim_->configure(R"({"fail": null})");
    sim_->configure(failConfig(c.fail));
    const size_t before = sim_->requests().size();
    auto [error, log] = resetCapturingLog();
    EXPECT_EQ(error, "");
    // The same five bodies are expected in every case, so a refused or dropped command is neither
    // repeated nor left out.
    EXPECT_EQ(bodiesOfCommands(sim_->requests(), before),
              (std::vector<std::string>{kLogin, kConnect, kDisconnect, kAutoBearer, kConnect}));
    if (c.logLine.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // One line: the logger's date and time, then the operands.
      ASSERT_GT(log.size(), 20u);
      // The first 20 characters hold the timestamp, which varies. The size check above keeps
      // substr from throwing on a short log, and comparing up to the newline rules out a second
      // line.
      EXPECT_EQ(log.substr(20), c.logLine + "\n");
    }
  }
}

// A login is the login command and the connect command after it; either failing ends the reset there.
TEST_F(OlaxDriver, FailedLoginEndsTheResetAtOnce) {
  // Each case lists the bodies that still go out: a failed login command stops before connect, a
  // refused connect stops before disconnect.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"login=result-1", {kLogin}},
      {"login=close", {kLogin}},
      {"login=not-json", {kLogin}},
      {"connect=refuse", {kLogin, kConnect}},
  };
  for (const auto& [fail, commands] : cases) {
    SCOPED_TRACE(fail);
    sim_->configure(R"({"fail": null})");
    sim_->configure(failConfig(fail));
    const size_t before = sim_->requests().size();
    auto [error, log] = resetCapturingLog();
    EXPECT_EQ(error, "olax driver error");
    // Compares all requests, not just commands, so it also proves that no status query was sent.
    EXPECT_EQ(linesFrom(*sim_, before), std::vector<std::string>(commands.size(), kCommand));
    EXPECT_EQ(bodiesOfCommands(sim_->requests(), before), commands);
    // Unlike a refused disconnect or bearer command, a failed login is returned to the caller and
    // not logged.
    EXPECT_EQ(log, "");
  }
}

// The modem never reports a connection: the reset still succeeds once its 10 seconds are up.
TEST_F(OlaxDriver, StatusThatNeverConnectsEndsAtTheDeadline) {
  sim_->configure(failConfig("status=never-connect"));
  const size_t before = sim_->requests().size();
  EXPECT_EQ(errorText(runOnLoop(driver_->ResetIP())), "");
  auto requests = sim_->requests();
  // More than one query shows that polling repeats; at most 10 within the 10 seconds shows that
  // the driver pauses between polls.
  EXPECT_GT(countStatusQueries(requests, before), 1u);
  EXPECT_LE(countStatusQueries(requests, before), 10u);
  EXPECT_EQ(requests.back().line(), kStatus);
  // The modem is still connecting, so the success came from the deadline and not from a reported
  // connection.
  EXPECT_EQ(std::string(sim_->state().at("pppStatus").as_string()), "ppp_connecting");
}

// A modem that answers "not connected" is polled again, but a poll with no usable answer fails the
// reset.
TEST_F(OlaxDriver, FailingPollEndsTheReset) {
  for (const char* fail : {"status=close", "status=not-json", "status=null"}) {
    SCOPED_TRACE(fail);
    sim_->configure(R"({"fail": null})");
    sim_->configure(failConfig(fail));
    const size_t before = sim_->requests().size();
    EXPECT_EQ(errorText(runOnLoop(driver_->ResetIP())), "olax driver error");
    auto requests = sim_->requests();
    // Every command went out and was accepted; the first poll failed and ended the reset.
    EXPECT_EQ(bodiesOfCommands(requests, before),
              (std::vector<std::string>{kLogin, kConnect, kDisconnect, kAutoBearer, kConnect}));
    // Exactly one query: a failed poll is not retried.
    EXPECT_EQ(countStatusQueries(requests, before), 1u);
    EXPECT_EQ(requests.back().line(), kStatus);
  }
}

}  // namespace
}  // namespace korvane::testing
