// The authentication log monitor against a scripted `log` that answers with recorded
// `log show --style json` arrays, on a clock of the test's own.
#include "endpoint/monitor/auth_monitor.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "endpoint/logging_config.h"
#include "tests/endpoint/monitor_fixture.h"
#include "tests/endpoint/scripted_commands.h"
#include "tests/support/recorded_log.h"

namespace {

using endpoint::monitor::AuthMonitor;
using endpoint::monitor::failed_login_user;
using endpoint::monitor::parse_log_entries;
using monitor_test::AlertStore;
using monitor_test::ScriptedCommands;
using monitor_test::StoredAlert;
using Json = nlohmann::ordered_json;

// One entry as `log show --style json` writes it (the keys the monitor ignores included).
Json entry(const std::string& timestamp, const std::string& message,
           const std::string& process = "sshd") {
  return Json{
      {"traceID", 3126740938572804},
      {"eventMessage", message},
      {"eventType", "logEvent"},
      {"source", nullptr},
      {"formatString", "%{public}s"},
      {"subsystem", ""},
      {"category", ""},
      {"threadID", 5021337},
      {"processImagePath", "/usr/" + std::string(process == "sudo" ? "bin/" : "sbin/") + process},
      {"timestamp", timestamp},
      {"messageType", "Default"},
      {"processID", 812},
      {"timezoneName", ""}};
}

std::string failures(const std::string& user, int count, const std::string& prefix) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back(entry(
        prefix + "." + std::to_string(i),
        "Failed password for " + user + " from 10.0.0.5 port 5214" + std::to_string(i) + " ssh2"));
  }
  return out.dump(2);
}

class AuthMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint::setup_logging();
    commands_.script_by_argument("log", {{"sshd", "[]"}, {"sudo", "[]"}});
  }

  void answer(const std::string& sshd, const std::string& sudo = "[]") {
    commands_.answer_for("log.0", sshd);
    commands_.answer_for("log.1", sudo);
  }

  double now_ = 1'765'000'000.0;
  ScriptedCommands commands_;
  AlertStore store_;
  AuthMonitor monitor_{store_.manager(), [this] { return now_; }};
};

TEST(AuthParsing, UserIsTheWordAfterFailedPasswordFor) {
  struct Case {
    std::string message;
    std::optional<std::string> user;
  };
  const std::vector<Case> cases = {
      {"Failed password for alice from 10.0.0.5 port 22 ssh2", "alice"},
      {"Failed password for invalid user bob from 10.0.0.5 port 22 ssh2", "invalid"},
      {"error: PAM: Authentication failure; Failed password for", std::nullopt},
      {"Failed password for root", "root"},
      {"Accepted password for alice from 10.0.0.5 port 22 ssh2", std::nullopt},
      {"Failed password for Failed password for eve x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failed_login_user(c.message), c.user);
  }
}

TEST(AuthParsing, OutputShapes) {
  EXPECT_EQ(parse_log_entries("Skipping info and debug messages, pass --info and/or --debug"),
            std::nullopt);
  EXPECT_EQ(parse_log_entries("[{\"timestamp\": \"x\""), std::nullopt);
  auto entries = parse_log_entries(R"([{"timestamp": "t1", "eventMessage": "m"}, {}])");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].timestamp, "t1");
  EXPECT_EQ((*entries)[1].timestamp, "");
  EXPECT_EQ((*entries)[1].message, "");
  // JSON of another shape is a failure of the whole check.
  EXPECT_THROW(parse_log_entries(R"({"timestamp": "t1"})"), std::runtime_error);
  EXPECT_THROW(parse_log_entries(R"([["t1"]])"), std::runtime_error);
  // A field that is not text reads as empty text; the entry stays.
  entries = parse_log_entries(
      R"([{"timestamp": 17, "eventMessage": null}, {"timestamp": "t2", "eventMessage": [1]}])");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].timestamp, "");
  EXPECT_EQ((*entries)[0].message, "");
  EXPECT_EQ((*entries)[1].timestamp, "t2");
  EXPECT_EQ((*entries)[1].message, "");
}

// One odd entry (a null or numeric field) among good ones: the good ones of both queries are
// still handled, in the window they belong to.
TEST_F(AuthMonitorTest, OddEntriesLeaveTheRestOfTheWindowHandled) {
  Json sshd = Json::parse(failures("carol", 5, "2026-12-16 10:00:01"));
  sshd.insert(sshd.begin() + 2, Json{{"timestamp", nullptr}, {"eventMessage", 42}});
  sshd.push_back(Json{{"timestamp", 1765879200}, {"eventMessage", nullptr}});
  Json sudo = Json::array(
      {Json{{"timestamp", "2026-12-16 10:00:09"}, {"eventMessage", nullptr}},
       entry("2026-12-16 10:00:10", "carol : TTY=ttys001 ; USER=root ; COMMAND=/bin/ls", "sudo")});
  answer(sshd.dump(), sudo.dump());
  monitor_.check();
  const auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].title, "Brute force detected: carol");
  EXPECT_EQ(alerts[1].title, "Sudo command executed");
}

TEST_F(AuthMonitorTest, QueriesTheLogForTheElapsedTime) {
  monitor_.check();
  now_ += 12.9;
  monitor_.check();
  now_ += 7200.7;  // suspended for two hours
  monitor_.check();
  const auto calls = commands_.calls("log");
  ASSERT_EQ(calls.size(), 6u);
  const std::vector<std::string> first = {
      "show",    "--predicate", R"(process == "sshd" AND eventMessage CONTAINS "Failed")",
      "--style", "json",        "--last",
      "30s"};
  EXPECT_EQ(calls[0], first);
  EXPECT_EQ(calls[1][2], R"(process == "sudo")");
  EXPECT_EQ(calls[1][6], "30s");
  EXPECT_EQ(calls[3][6], "30s");  // 12 s is below the minimum
  EXPECT_EQ(calls[4][6], "7200s");
  EXPECT_EQ(calls[5][6], "7200s");
}

TEST_F(AuthMonitorTest, BruteForceWindow) {
  // Each step: seconds since the previous check, failures for alice found by the check, and the
  // counts of the brute-force alerts it raises.
  struct Step {
    double advance;
    int found;
    std::vector<int> alerts;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"five at once, then a sixth starts a new count",
       {{0, 5, {5}}, {30, 1, {}}, {30, 3, {}}, {30, 1, {5}}}},
      {"six at once count six", {{0, 6, {6}}}},
      {"four, then one more after the window", {{0, 4, {}}, {301, 1, {}}}},
      {"three, then two just inside the window", {{0, 3, {}}, {299, 2, {5}}}},
      {"three, then two at the window's edge", {{0, 3, {}}, {300, 2, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertStore store;
    double now = 1'765'000'000.0;
    AuthMonitor monitor(store.manager(), [&] { return now; });
    int batch = 0;
    for (const Step& step : c.steps) {
      now += step.advance;
      answer(failures("alice", step.found, c.name + std::to_string(batch++)));
      monitor.check();
      std::vector<int> counts;
      for (const StoredAlert& a : store.take()) {
        EXPECT_EQ(a.severity, "high");
        EXPECT_EQ(a.category, "auth");
        EXPECT_EQ(a.source, "auth_monitor");
        EXPECT_EQ(a.title, "Brute force detected: alice");
        EXPECT_EQ(a.description, std::to_string(a.details["failed_count"].get<int>()) +
                                     " failed logins for user 'alice' in 300s");
        EXPECT_EQ(a.details, (Json{{"user", "alice"},
                                   {"failed_count", a.details["failed_count"]},
                                   {"window_seconds", 300}}));
        counts.push_back(a.details["failed_count"].get<int>());
      }
      EXPECT_EQ(counts, step.alerts);
    }
  }
}

TEST_F(AuthMonitorTest, InvalidUserCountsForTheWordInvalid) {
  Json sshd = Json::array();
  for (int i = 0; i < 5; ++i) {
    sshd.push_back(entry("2026-12-15 22:14:0" + std::to_string(i) + ".517962+0000",
                         "Failed password for invalid user bob from 10.0.0.5 port 22 ssh2"));
  }
  answer(sshd.dump());
  monitor_.check();
  const auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Brute force detected: invalid");
}

TEST_F(AuthMonitorTest, EachTimestampIsHandledOnce) {
  const std::string sudo_line =
      "alice : TTY=ttys000 ; PWD=/Users/alice ; USER=root ; COMMAND=/usr/bin/true";
  Json sshd = Json::array({entry("t1", "Failed password for alice from 10.0.0.5 port 1 ssh2"),
                           entry("t1", "Failed password for alice from 10.0.0.5 port 2 ssh2"),
                           Json{{"eventMessage", "Failed password for alice from 10.0.0.5"}},
                           Json{{"eventMessage", "Failed password for alice from 10.0.0.6"}}});
  // The same timestamp in the sudo query is skipped as well, and so is a second entry without one.
  Json sudo = Json::array({entry("t1", sudo_line, "sudo"), Json{{"eventMessage", sudo_line}},
                           entry("t2", sudo_line, "sudo"), entry("t2", sudo_line, "sudo"),
                           entry("t3", "alice : a password is required", "sudo")});
  answer(sshd.dump(), sudo.dump());
  monitor_.check();
  auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);  // the sudo entry t2 only
  EXPECT_EQ(alerts[0].title, "Sudo command executed");
  EXPECT_EQ(alerts[0].severity, "info");
  EXPECT_EQ(alerts[0].description, sudo_line);
  EXPECT_EQ(alerts[0].details, (Json{{"raw_message", sudo_line}}));

  // Two failures were counted (t1 and the first without a timestamp): three more make five.
  answer(failures("alice", 3, "later"));
  now_ += 30;
  monitor_.check();
  alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].details["failed_count"], 5);
}

TEST_F(AuthMonitorTest, SudoDescriptionKeepsTwoHundredCharacters) {
  std::string message = "COMMAND=";
  while (common::utf8::is_valid(message) && message.size() < 8 + 2 * 242) message += "\xC3\xA9";
  answer("[]", Json::array({entry("t1", message, "sudo")}).dump());
  monitor_.check();
  const auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].description, message.substr(0, 8 + 2 * 192));  // 200 characters
  EXPECT_EQ(alerts[0].details["raw_message"], message);              // all 250
}

TEST_F(AuthMonitorTest, SeenSetIsTrimmedOnlyByTheFailedLoginQuery) {
  auto many = [](const std::string& process) {
    Json out = Json::array();
    char stamp[16];
    for (int i = 0; i <= 10000; ++i) {
      std::snprintf(stamp, sizeof stamp, "t%05d", i);
      out.push_back(Json{{"timestamp", stamp}, {"eventMessage", "session opened"}});
    }
    (void)process;
    return out.dump();
  };
  const std::string command = "alice : USER=root ; COMMAND=/bin/ls";
  const std::string replay = Json::array({Json{{"timestamp", "t00001"}, {"eventMessage", command}},
                                          Json{{"timestamp", "t09000"}, {"eventMessage", command}}})
                                 .dump();

  // 10001 timestamps seen by the sudo query alone: no trim yet, so t00001 is still known while
  // the failed-login query finds nothing.
  answer("[]", many("sudo"));
  monitor_.check();
  commands_.script_by_argument("log", {{"sudo", replay}}, /*status=*/0);
  monitor_.check();
  EXPECT_TRUE(store_.take().empty());

  // Now the failed-login query runs over a set above the limit: the 5000 smallest go, and t00001
  // is handled again while t09000 stays known.
  commands_.script_by_argument("log", {{"sshd", "[]"}, {"sudo", replay}});
  answer("[{\"timestamp\": \"u\", \"eventMessage\": \"x\"}]", replay);
  monitor_.check();
  const auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].description, command);
}

TEST_F(AuthMonitorTest, MissingLogAndFailuresEndTheQueryQuietly) {
  testing_support::RecordedLog log;
  {
    // A PATH without `log`.
    testing_support::ScopedEnv path("PATH", commands_.dir().string() + "/empty");
    monitor_.check();
  }
  EXPECT_TRUE(
      log.has("endpoint.monitor.auth", "DEBUG", "'log' command not available (not macOS?)"));

  // A non-zero status, blank output and text that is not JSON end the query without a change.
  for (int status : {1, 0}) {
    commands_.script_by_argument("log", {{"sshd", status ? failures("alice", 5, "s") : " \n"}},
                                 status);
    monitor_.check();
  }
  commands_.script_by_argument("log", {{"sshd", "log: Could not open local log store"}});
  monitor_.check();
  EXPECT_TRUE(store_.take().empty());

  // JSON of another shape fails the check for the runtime to log.
  commands_.script_by_argument("log", {{"sshd", R"({"error": "bad predicate"})"}});
  EXPECT_THROW(monitor_.check(), std::runtime_error);
}

TEST_F(AuthMonitorTest, TimedOutQueryIsLoggedAndTheSudoQueryStillRuns) {
  testing_support::RecordedLog log;
  commands_.script("log", "[]", 0,
                   "case \"$*\" in *sshd*) sleep 30;; esac; case \"$*\" in *sudo*) printf "
                   "'[{\"timestamp\":\"t\",\"eventMessage\":\"COMMAND=/bin/ls\"}]'; exit 0;; esac");
  monitor_.check();
  EXPECT_TRUE(log.has("endpoint.monitor.auth", "DEBUG", "Log query timed out"));
  EXPECT_EQ(store_.take().size(), 1u);
}

}  // namespace
