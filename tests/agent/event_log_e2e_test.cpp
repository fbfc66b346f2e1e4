// The event log in real runs of the agent binary: a dry run writes each alert and each network
// finding once, in order, as parseable lines; "off" in the settings file writes none; with the
// cloud link running, the log holds what the cloud gets, and a log that cannot be written costs
// one WARNING while the store and the forwarder carry on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "endpoint/ocsf/events.h"
#include "platform/system_info.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/ocsf_schema.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ChildProcess;
using Json = nlohmann::ordered_json;

constexpr const char* kIngest = "/api/v1/ingest";
const std::vector<std::string> kDevices = {
    "192.0.2.21 02:00:00:00:00:21", "192.0.2.22 02:00:00:00:00:22", "192.0.2.23 02:00:00:00:00:23"};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every line of the file, each of which must be a whole event.
std::vector<Json> read_events(const fs::path& path) {
  const std::string text = testing_support::read_file(path);
  std::vector<Json> out;
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n');
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    Json data = Json::parse(line);
    EXPECT_NO_THROW(endpoint::ocsf::SecurityEvent::from_dict(data)) << line;
    EXPECT_EQ(data.size(), 21u) << line;
    out.push_back(std::move(data));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

struct StoredAlert {
  std::string title;
  double timestamp;
};

std::vector<StoredAlert> stored_alerts(const fs::path& db_path) {
  common::sqlite::Connection db(db_path, common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT title, timestamp FROM alerts ORDER BY rowid");
  std::vector<StoredAlert> out;
  while (q.step()) out.push_back({q.column_text(0), q.column_double(1)});
  return out;
}

class EventLogRun : public ::testing::Test {
 protected:
  fs::path endpoint_dir() const { return home_.path() / ".halvexcybersecurity" / "endpoint"; }
  fs::path default_log() const { return endpoint_dir() / "logs" / "events.ndjson"; }
  fs::path store() const { return endpoint_dir() / "data" / "alerts.db"; }

  // A harmless program under a coin miner's name, which the process monitor reports.
  ChildProcess miner(const std::string& name) {
    auto program = testing_support::copy_executable("/bin/sleep", programs_ / name);
    return ChildProcess::exec(program, {name, "300"});
  }

  // `ip neigh` shows the three devices of kDevices on every scan; no connections.
  std::string network_path() {
    const fs::path bin = programs_ / "net-bin";
    std::string neigh;
    for (const auto& device : kDevices) {
      const auto space = device.find(' ');
      neigh +=
          device.substr(0, space) + " dev eth0 lladdr " + device.substr(space + 1) + " REACHABLE\n";
    }
    testing_support::write_file(bin / "ip", "#!/bin/sh\nprintf '" + neigh + "'\n");
    testing_support::write_file(bin / "arp", "#!/bin/sh\nexit 0\n");
    testing_support::write_file(bin / "netstat", "#!/bin/sh\nexit 0\n");
    for (const char* name : {"ip", "arp", "netstat"}) ::chmod((bin / name).c_str(), 0755);
    return bin.string() + ":/usr/bin:/bin";
  }

  AgentProcess::Options run(bool dry) {
    AgentProcess::Options o;
    o.home = home_.path();
    o.args = {"--no-tray"};
    if (dry) o.args.push_back("--dry-run");
    o.env = {{"HALVEX_MONITOR_INTERVAL", "1"},
             {"HALVEX_SCAN_INTERVAL", "1"},
             {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home_.path())},
             {"PATH", network_path()}};
    return o;
  }

  fs::path agent_log() const {
    return home_.path() / ".halvexcybersecurity" / "logs" / "unified_agent.log";
  }

  // Waits until the agent's own log file (which takes debug lines) holds `line`.
  bool wait_for_agent_log(const std::string& line, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::error_code ec;
      if (fs::exists(agent_log(), ec) &&
          testing_support::read_file(agent_log()).find(line) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Starts the agent, waits for both alerts and the three findings (a line of the output, or of
  // the agent's log file when `findings_in_log_file`), and stops it.
  std::string run_until_detected(const AgentProcess::Options& options,
                                 const std::string& findings_line,
                                 bool findings_in_log_file = false) {
    auto first = miner("xmrig");
    auto second = miner("minerd");
    AgentProcess agent(options);
    EXPECT_TRUE(agent.wait_for("Suspicious process detected: xmrig", 60s)) << agent.output();
    EXPECT_TRUE(agent.wait_for("Suspicious process detected: minerd", 60s)) << agent.output();
    if (findings_in_log_file) {
      EXPECT_TRUE(wait_for_agent_log(findings_line, 60s)) << agent.output();
    } else if (!findings_line.empty()) {
      EXPECT_TRUE(agent.wait_for(findings_line, 60s)) << agent.output();
    }
    EXPECT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(60s), 0) << agent.output();
    return agent.output();
  }

  testing_support::TempDir home_{"halvex-home"};
  testing_support::TempDir programs_;
};

TEST_F(EventLogRun, ADryRunWritesEachAlertAndFindingOnceInOrder) {
  const std::string out = run_until_detected(run(true), "Dry-run: 3 findings (not forwarded)");
  ASSERT_TRUE(fs::exists(default_log())) << out;
  struct stat st {};
  ASSERT_EQ(::stat(default_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto events = read_events(default_log());
  std::vector<Json> alerts, findings;
  for (const auto& e : events) {
    EXPECT_EQ(e["device_id"], platform::host_name());
    (e["type_name"] == "New Device Discovered" ? findings : alerts).push_back(e);
  }
  // The alerts are the stored ones (this machine's own processes may add some), in the order
  // they were raised, each once.
  const auto stored = stored_alerts(store());
  ASSERT_EQ(alerts.size(), stored.size()) << out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].title);
    EXPECT_EQ(alerts[i]["type_name"], stored[i].title);
    EXPECT_EQ(alerts[i]["time"].get<double>(), stored[i].timestamp);
    EXPECT_NE(alerts[i]["source"], "") << "an alert names its monitor";
  }
  EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [](const Json& e) {
    return e["type_name"] == "Suspicious process detected: xmrig";
  })) << out;
  // The three devices, in the order the neighbour table lists them, once however often the scan
  // ran.
  ASSERT_EQ(findings.size(), kDevices.size()) << out;
  for (std::size_t i = 0; i < kDevices.size(); ++i) {
    const auto space = kDevices[i].find(' ');
    EXPECT_EQ(findings[i]["message"], "New device on network: " + kDevices[i].substr(space + 1) +
                                          " (" + kDevices[i].substr(0, space) + ")");
    EXPECT_EQ(findings[i]["category_uid"], 4);
    EXPECT_EQ(findings[i]["severity_id"], 2);
  }
}

TEST_F(EventLogRun, OffInTheSettingsFileWritesNone) {
  testing_support::write_file(home_.path() / ".halvexcybersecurity" / ".env",
                              "HALVEX_EVENT_LOG=off\n");
  const std::string out = run_until_detected(run(true), "");
  EXPECT_NE(out.find("Event log off (HALVEX_EVENT_LOG=off)"), std::string::npos) << out;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("events.ndjson"), std::string::npos)
        << entry.path();
  }
  ASSERT_FALSE(stored_alerts(store()).empty());
}

// HALVEX_EVENT_LOG_FORMAT=ocsf: a dry run that raises alerts of the process monitor and the
// canaries and the scan's findings writes each as an OCSF Detection Finding, and every line
// passes the schema check; the finding's uid is the stored alert's id.
TEST_F(EventLogRun, OcsfFormatEveryLinePassesTheSchemaCheck) {
  const fs::path schema_root = testing_support::OcsfSchema::shared_root();
  if (schema_root.empty()) GTEST_SKIP() << "the OCSF 1.8.0 schema is not beside the checkout";
  const testing_support::OcsfSchema schema(schema_root);
  fs::create_directory(home_.path() / "Documents");
  auto options = run(true);
  options.env["HALVEX_EVENT_LOG_FORMAT"] = "ocsf";
  auto first = miner("xmrig");
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  const fs::path canary = home_.path() / "Documents" / ".halvex_security_canary";
  ASSERT_TRUE(agent.wait_for("Canary deployed: " + canary.string(), 60s)) << agent.output();
  testing_support::write_file(canary, "changed");
  EXPECT_TRUE(agent.wait_for("Suspicious process detected: xmrig", 60s)) << agent.output();
  EXPECT_TRUE(agent.wait_for("RANSOMWARE: Canary file modified", 60s)) << agent.output();
  EXPECT_TRUE(agent.wait_for("Dry-run: 3 findings (not forwarded)", 60s)) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(60s), 0) << agent.output();

  std::vector<std::string> ids;
  {
    common::sqlite::Connection db(store(), common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT alert_id FROM alerts ORDER BY rowid");
    while (q.step()) ids.push_back(q.column_text(0));
  }
  const std::string text = testing_support::read_file(default_log());
  std::vector<std::string> titles, uids;
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    ++lines;
    for (const auto& problem : schema.validate_line(line)) ADD_FAILURE() << problem << "\n" << line;
    const Json data = Json::parse(line);
    EXPECT_EQ(data["class_uid"], 2004);
    EXPECT_EQ(data["device"]["hostname"], platform::host_name());
    titles.push_back(data["finding_info"]["title"]);
    if (data["finding_info"]["types"][0] != "network_activity")
      uids.push_back(data["finding_info"]["uid"]);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(uids, ids) << "each stored alert once, in order, under its own id";
  for (const char* title : {"Suspicious process detected: xmrig",
                            "RANSOMWARE: Canary file modified", "New Device Discovered"}) {
    EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title << "\n"
                                                                            << text;
  }
  EXPECT_GE(lines, 5u);
}

// With the cloud link running the log holds the events the cloud gets, in full (the cloud's copy
// lacks only the raw data); a log that cannot be written changes nothing for the store or the
// cloud.
class EventLogCloudRun : public EventLogRun, public ::testing::WithParamInterface<bool> {};

TEST_P(EventLogCloudRun, TheLogHoldsWhatTheCloudGetsAndAFailingLogHoldsNothingBack) {
  const bool writable = GetParam();
  testing_support::HttpServer cloud;
  cloud.script(kIngest, {testing_support::Reply{.status = 200}});
  testing_support::write_file(home_.path() / "blocker", "a file where a directory should be");
  const fs::path path =
      writable ? home_.path() / "siem" / "halvex.json" : home_.path() / "blocker" / "events.ndjson";
  auto options = run(false);
  options.env["HALVEX_DEVICE_TOKEN"] = "event-log-t0ken";
  options.env["HALVEX_API_URL"] = cloud.url("/");
  options.env["HALVEX_EVENT_LOG"] = path.string();
  // Without the dry run the scan's findings are logged at debug level only, in the log file:
  // wait there for them to be handed to the forwarder, or the stop may come before the first
  // scan ends.
  options.env["HALVEX_LOG_LEVEL"] = "DEBUG";
  const std::string out = run_until_detected(options, "Network scan: 3 findings", true);

  std::vector<Json> sent;
  for (const auto& request : cloud.requests(kIngest)) {
    const Json body = Json::parse(request.body);
    for (const auto& e : body["events"]) sent.push_back(e);
  }
  auto sent_titles = [&] {
    std::vector<std::string> titles;
    for (const auto& e : sent) titles.push_back(e["type_name"]);
    return titles;
  }();
  EXPECT_NE(std::find(sent_titles.begin(), sent_titles.end(), "Suspicious process detected: xmrig"),
            sent_titles.end())
      << out;
  EXPECT_EQ(std::count(sent_titles.begin(), sent_titles.end(), "New Device Discovered"), 3) << out;
  const auto stored = stored_alerts(store());
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const StoredAlert& a) {
    return a.title == "Suspicious process detected: minerd";
  }));
  EXPECT_FALSE(fs::exists(default_log())) << "the log goes to the named path only";

  const std::string warning =
      "[WARNING ] endpoint.event_log: Event log " + path.string() + " cannot be written (";
  if (!writable) {
    EXPECT_EQ(count(out, warning), 1u) << out;
    return;
  }
  EXPECT_EQ(count(out, warning), 0u) << out;
  // Every event the cloud got is in the log once, the same but for the raw data. The log may
  // hold more: what the severity filter keeps from the cloud.
  std::vector<Json> logged;
  for (Json e : read_events(path)) {
    EXPECT_EQ(e["raw_data"], Json::object());
    e.erase("raw_data");
    logged.push_back(std::move(e));
  }
  // A finding is made an event twice, for the log on the scan's worker and for the forwarder on
  // the loop: its "time" differs by the moment between the two.
  auto same_time_for_findings = [](Json e) {
    if (e["type_name"] == "New Device Discovered") e.erase("time");
    return e;
  };
  for (auto& e : logged) e = same_time_for_findings(e);
  for (const auto& e : sent) {
    EXPECT_EQ(std::count(logged.begin(), logged.end(), same_time_for_findings(e)), 1) << e.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, EventLogCloudRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Writable" : "Unwritable"; });

}  // namespace
