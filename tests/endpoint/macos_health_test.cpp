// The posture checks against scripted `csrutil`, `fdesetup`, `spctl`, `defaults` and
// `systemsetup` answering with the wordings of macOS, and XProtect version files in XML and in
// binary form, on a clock of the test's own.
#include "endpoint/monitor/macos_health.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/sqlite.h"
#include "endpoint/logging_config.h"
#include "tests/endpoint/monitor_fixture.h"
#include "tests/endpoint/scripted_commands.h"
#include "tests/support/binary_plist.h"

namespace {

using endpoint::monitor::HealthCheck;
using endpoint::monitor::MacOSHealthMonitor;
using monitor_test::AlertStore;
using monitor_test::ScriptedCommands;
using testing_support::TempDir;
namespace fs = std::filesystem;

const std::string XPROTECT_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>BuildAliasOf</key>
	<string>XProtect</string>
	<key>BuildVersion</key>
	<string>1</string>
	<key>CFBundleShortVersionString</key>
	<string>5284</string>
	<key>CFBundleVersion</key>
	<string>5284</string>
	<key>ProjectName</key>
	<string>XProtectPlistConfigData</string>
	<key>SourceVersion</key>
	<string>5284000000000000</string>
</dict>
</plist>
)";

// The same property list in binary form, as libplist writes it.
std::string binary_form(const std::string& xml) { return testing_support::binary_plist(xml); }

// Backdates the file's modification time to `days` days before `now`, both in seconds since the
// epoch. For example, now 1'765'000'000 and days 2 give 1'764'827'200. The double is cast to the
// system clock's duration and then carried to the file clock with `from_sys`.
void set_age(const fs::path& file, double now, double days) {
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(now - days * 86400)));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

// Keeps the order of `results`, so comparing this list also checks the order in which the monitor
// runs its checks.
std::vector<std::string> names(const std::vector<HealthCheck>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.name);
  return out;
}

// Throws instead of returning when the name is absent, so a missing check fails the test with its
// name rather than leaving a dangling reference.
const HealthCheck& find(const std::vector<HealthCheck>& results, const std::string& name) {
  for (const auto& r : results) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no result " + name);
}

// Member order matters: `plist_` is built from `dir_`, so `dir_` must be declared above it.
class MacOSHealthTest : public ::testing::Test {
 protected:
  // Each test starts with every command answering as a healthy Mac and the XProtect file 2 days
  // old. With these answers all eight checks pass until a test changes something.
  void SetUp() override {
    endpoint::setup_logging();
    healthy();
    testing_support::write_file(plist_, XPROTECT_XML);
    set_age(plist_, now_, 2);
  }

  // The answers of a well-kept Mac.
  void healthy() {
    commands_.script("csrutil", "System Integrity Protection status: enabled.\n");
    commands_.script("fdesetup", "FileVault is On.\n");
    commands_.script("spctl", "assessments enabled\n");
    commands_.script("systemsetup", "Remote Login: Off\n");
    commands_.script_by_argument("defaults", {{"globalstate", "1\n"},
                                              {"askForPasswordDelay", "0\n"},
                                              {"askForPassword", "1\n"},
                                              {"AutomaticCheckEnabled", "1\n"}});
  }

  // The clock lambda captures `this` and reads `now_` on each call, so moving `now_` moves the
  // monitor's time. The monitor must not outlive the fixture.
  MacOSHealthMonitor monitor() {
    return MacOSHealthMonitor(store_.manager(),
                              {.xprotect_plist = plist_, .clock = [this] { return now_; }});
  }

  double now_ = 1'765'000'000.0;
  TempDir dir_{"halvex-health"};
  fs::path plist_ = dir_ / "XProtect.bundle/Contents/version.plist";
  ScriptedCommands commands_;
  AlertStore store_;
};

// These calls go straight to the rule functions with fixed command output; no command is run and
// no gate or store is involved.
TEST(HealthRules, OutputsOfTheCommands) {
  using namespace endpoint::monitor;
  struct Case {
    std::string name;
    HealthCheck result;
    bool passed;
    std::string detail;
  };
  // Among these cases, firewall states "1", "2" and the 23-digit value pass, while "0", empty and
  // "on" fail. A screen lock passes only when a password is required and the delay is at most 300,
  // so "301" and "4.5" fail. FileVault passes when any line says On.
  const std::vector<Case> cases = {
      {"sip on", sip_check("System Integrity Protection status: enabled."), true,
       "System Integrity Protection status: enabled."},
      {"sip off", sip_check("System Integrity Protection status: disabled."), false,
       "System Integrity Protection status: disabled."},
      {"filevault on", filevault_check("FileVault is On."), true, "FileVault is On."},
      {"filevault off", filevault_check("FileVault is Off."), false, "FileVault is Off."},
      {"filevault: any 'on' passes",
       filevault_check(
           "FileVault is Off.\nDeferred enablement appears to be active for user 'jon'."),
       true, "FileVault is Off.\nDeferred enablement appears to be active for user 'jon'."},
      {"gatekeeper", gatekeeper_check("assessments enabled"), true, "assessments enabled"},
      {"gatekeeper off", gatekeeper_check("assessments disabled"), false, "assessments disabled"},
      {"firewall 0", firewall_check("0"), false, "Firewall state: 0"},
      {"firewall 1", firewall_check("1"), true, "Firewall state: 1"},
      {"firewall 2", firewall_check("2"), true, "Firewall state: 2"},
      {"firewall empty", firewall_check(""), false, "Firewall state: "},
      {"firewall text", firewall_check("on"), false, "Firewall state: on"},
      {"firewall huge", firewall_check("99999999999999999999999"), true,
       "Firewall state: 99999999999999999999999"},
      {"lock 300", screen_lock_check("1", "300"), true, "Password required: True, delay: 300s"},
      {"lock 301", screen_lock_check("1", "301"), false, "Password required: True, delay: 301s"},
      {"lock fraction", screen_lock_check("1", "4.5"), false,
       "Password required: True, delay: 4.5s"},
      {"lock off", screen_lock_check("0", "0"), false, "Password required: False, delay: 0s"},
      {"lock unset", screen_lock_check("", ""), false, "Password required: False, delay: s"},
      {"ssh off", ssh_remote_check("Remote Login: Off"), true, "Remote Login: Off"},
      {"ssh on", ssh_remote_check("Remote Login: On"), false, "Remote Login: On"},
      {"ssh not admin",
       ssh_remote_check("You need administrator access to run this tool... exiting!"), false,
       "You need administrator access to run this tool... exiting!"},
      {"updates 1", auto_updates_check("1"), true, "Auto-update check: 1"},
      {"updates 0", auto_updates_check("0"), false, "Auto-update check: 0"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message, since the loop otherwise gives no hint which row
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.passed, c.passed);
    EXPECT_EQ(c.result.detail, c.detail);
  }
}

TEST_F(MacOSHealthTest, HealthyMacRaisesNothingAndTheGateHoldsAnHour) {
  auto health = monitor();
  // The first call runs all eight checks and returns them in the listed order.
  auto results = health.check();
  EXPECT_EQ(names(results),
            (std::vector<std::string>{"sip", "filevault", "gatekeeper", "firewall", "screen_lock",
                                      "xprotect", "ssh_remote", "auto_updates"}));
  for (const auto& r : results) {
    SCOPED_TRACE(r.name + ": " + r.detail);
    EXPECT_EQ(r.passed, true);
  }
  EXPECT_EQ(find(results, "xprotect").detail, "XProtect v5284, 2 days old");
  // A second call at the same time returns nothing: the gate holds.
  EXPECT_TRUE(health.check().empty());
  // Only failing checks raise alerts, so a healthy run stores none.
  EXPECT_TRUE(store_.take().empty());

  // 3599 seconds on is still inside the gate. One more second, at exactly 3600, lets the next call
  // run all eight checks again.
  now_ += 3599;
  EXPECT_TRUE(health.check().empty());
  EXPECT_EQ(commands_.calls("csrutil").size(), 1u);
  const std::vector<std::string> status = {"status"};
  EXPECT_EQ(commands_.calls("csrutil")[0], status);
  now_ += 1;
  EXPECT_EQ(health.check().size(), 8u);
  EXPECT_EQ(commands_.calls("csrutil").size(), 2u);
  const std::vector<std::vector<std::string>> defaults = {
      {"read", "/Library/Preferences/com.apple.alf", "globalstate"},
      {"read", "com.apple.screensaver", "askForPassword"},
      {"read", "com.apple.screensaver", "askForPasswordDelay"},
      {"read", "/Library/Preferences/com.apple.SoftwareUpdate", "AutomaticCheckEnabled"}};
  const auto calls = commands_.calls("defaults");
  // Each run calls `defaults` four times, so two runs give 8. The first four calls are compared to
  // show the keys and their order.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 4), defaults);
  EXPECT_EQ(commands_.calls("spctl")[0], std::vector<std::string>{"--status"});
  EXPECT_EQ(commands_.calls("fdesetup")[0], std::vector<std::string>{"status"});
  EXPECT_EQ(commands_.calls("systemsetup")[0], std::vector<std::string>{"-getremotelogin"});
}

TEST_F(MacOSHealthTest, MissingCommandsFailEveryCommandCheckOnce) {
  // `PATH` points to a directory that does not exist, so no command can be found. Every command
  // check then sees empty output and fails, while `xprotect` still reads its file and passes.
  testing_support::ScopedEnv path("PATH", (dir_ / "no-commands").string());
  auto health = monitor();
  const auto results = health.check();
  for (const auto& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.passed, r.name == "xprotect");
  }
  const auto alerts = store_.take();
  // The count is seven: the eight checks less `xprotect`.
  ASSERT_EQ(alerts.size(), 7u);
  EXPECT_EQ(alerts[0].title, "Security check failed: sip");
  EXPECT_EQ(alerts[0].severity, "medium");
  EXPECT_EQ(alerts[0].category, "system");
  EXPECT_EQ(alerts[0].source, "macos_health");
  // The description is the detail, then ". Fix: ", then the fix. With an empty detail, it starts
  // with ". ".
  EXPECT_EQ(alerts[0].description, ". Fix: Do not disable SIP unless required for development");
  EXPECT_EQ(alerts[0].details, (nlohmann::ordered_json{
                                   {"check", "sip"},
                                   {"detail", ""},
                                   {"fix", "Do not disable SIP unless required for development"}}));
  EXPECT_EQ(alerts[3].description,
            "Firewall state: . Fix: System Settings > Network > Firewall > Turn On");
  EXPECT_EQ(alerts[4].description,
            "Password required: False, delay: s. Fix: System Settings > Lock Screen > Require "
            "password after screen saver: Immediately");

  // Stored under the fixed ids.
  common::sqlite::Connection db(store_.manager().db_path(), common::sqlite::OpenMode::ReadOnly);
  // Alert ids are "system-" followed by the check name; the rows are read in the order they were
  // stored.
  auto q = db.prepare("SELECT alert_id FROM alerts ORDER BY rowid");
  std::vector<std::string> ids;
  while (q.step()) ids.push_back(q.column_text(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"system-sip", "system-filevault", "system-gatekeeper",
                                           "system-firewall", "system-screen_lock",
                                           "system-ssh_remote", "system-auto_updates"}));
}

TEST_F(MacOSHealthTest, AFailingCheckAlertsOnceUntilItPassesAgain) {
  auto health = monitor();
  struct Step {
    std::string sip;
    std::size_t emitted;
  };
  // The sequence is: failing once emits one alert, still failing emits none, passing emits none,
  // and failing again after that pass emits one more.
  const std::vector<Step> steps = {
      {"System Integrity Protection status: disabled.", 1},
      {"System Integrity Protection status: disabled.", 0},
      {"System Integrity Protection status: enabled.", 0},
      {"System Integrity Protection status: disabled.", 1},
  };
  for (const auto& step : steps) {
    commands_.answer_for("csrutil", step.sip);
    health.check();
    // `buffered()` counts what this step emitted before `flush` writes it, so each step is
    // measured on its own.
    EXPECT_EQ(store_.manager().buffered(), step.emitted);
    store_.manager().flush();
    // Moving the clock by 3600 seconds gets past the hour gate, so every step runs the checks.
    now_ += 3600;
  }
  // The second emission has the id the store holds already: only the first is stored.
  common::sqlite::Connection db(store_.manager().db_path(), common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT count(*) FROM alerts WHERE alert_id = 'system-sip'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.column_int64(0), 1);
}

TEST_F(MacOSHealthTest, XProtectVersionFileInBothForms) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    double age_days;
    bool passed;
    std::string detail;
    std::string fix;
  };
  const std::string stale = "Software Update should auto-update XProtect";
  std::string no_version = XPROTECT_XML;
  // Both key names are 26 characters long. Replacing one with the other keeps the XML valid but
  // removes the version key, so the version reads as "unknown".
  no_version.replace(no_version.find("CFBundleShortVersionString"), 26,
                     "CFBundleVersionNumberXYZ12");
  // In these cases, age shows rounded (13.6 days shows as 14) while pass or fail follows the
  // unrounded age: 13.6 passes, 14.0001 fails. A file that was read carries the stale fix even
  // when it passes; a file that is missing or unreadable carries "Update macOS".
  const std::vector<Case> cases = {
      {"XML, 20 days", XPROTECT_XML, 20, false, "XProtect v5284, 20 days old", stale},
      {"binary, 20 days", binary_form(XPROTECT_XML), 20, false, "XProtect v5284, 20 days old",
       stale},
      {"binary, 13.6 days", binary_form(XPROTECT_XML), 13.6, true, "XProtect v5284, 14 days old",
       stale},
      {"XML, 14 days", XPROTECT_XML, 14.0001, false, "XProtect v5284, 14 days old", stale},
      {"no version key", no_version, 1, true, "XProtect vunknown, 1 days old", stale},
      {"absent", std::nullopt, 0, false, "XProtect not found", "Update macOS"},
      {"damaged", std::string("bplist00\x01\x02garbage", 17), 1, false,
       "Could not read XProtect version", "Update macOS"},
      {"not a dictionary",
       binary_form("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"), 1, false,
       "Could not read XProtect version", "Update macOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file before each case lets the "absent" case see no file and keeps earlier
    // content from carrying over.
    fs::remove(plist_);
    if (c.content) {
      testing_support::write_file(plist_, *c.content);
      set_age(plist_, now_, c.age_days);
    }
    // Calling `xprotect_check` directly with `now_` leaves out the monitor and its hour gate.
    const HealthCheck result = endpoint::monitor::xprotect_check(plist_, now_);
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_EQ(result.fix, c.fix);
  }
}

TEST_F(MacOSHealthTest, XProtectVersionWithANulByteIsReadWithoutAFault) {
  // libplist's copying string accessor aborts the process on such a string.
  std::string xml = XPROTECT_XML;
  // The replacement's length is given explicitly so the embedded NUL and the byte after it stay in
  // the string. Both the replaced text and its replacement are 21 characters.
  xml.replace(xml.find("<string>5284</string>"), 21, std::string("<string>52\0\x06</string>", 21));
  testing_support::write_file(plist_, xml);
  set_age(plist_, now_, 1);
  const HealthCheck result = endpoint::monitor::xprotect_check(plist_, now_);
  EXPECT_EQ(result.passed, true);
  // Only the start and end of the detail are pinned, since how the bytes after "52" come out is
  // not checked.
  EXPECT_TRUE(result.detail.starts_with("XProtect v52")) << result.detail;
  EXPECT_TRUE(result.detail.ends_with(", 1 days old")) << result.detail;
}

}  // namespace
