// `--alerts`: what a real dry run stored, listed newest first, filtered and as JSON lines, also
// while the agent runs and a writer holds the store in a transaction; stored text with control
// characters and ill-formed UTF-8 shown as one clean line; the store missing, empty, locked or
// damaged gives one line and the exit status that says which.
#include "agent/alerts_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/sqlite.h"
#include "endpoint/monitor/alert_manager.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AgentProcess;
using Json = nlohmann::ordered_json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::int64_t stored(const fs::path& store) {
  if (!fs::exists(store)) return 0;
  try {
    common::sqlite::Connection db(store, common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT count(*) FROM alerts");
    return q.step() ? q.column_int64(0) : 0;
  } catch (const common::sqlite::Error&) {
    return 0;  // not made yet
  }
}

// `--alerts` with `args` against the store of `home`; {exit status, lines}.
std::pair<int, std::vector<std::string>> alerts(const fs::path& home,
                                                std::vector<std::string> args,
                                                std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "--alerts");
  auto [status, out] = testing_support::run_agent({.home = home, .args = args, .env = env});
  return {status, lines_of(out)};
}

// The line with each run of blanks made one: the columns' padding depends on the lines shown.
std::string squeezed(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  }
  return out;
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// The file name the watched directory gets, and how a listing shows it.
const std::string kHostileName = "evil\x1b[2J\n\xff.sh";
const std::string kHostileShown = "File created: evil\\x1b[2J\\n\xEF\xBF\xBD.sh";

// One dry run raises a process monitor alert (a program named like a coin miner), a ransomware
// canary alert and a file integrity alert for a file with a hostile name; the listings are then
// taken from the store it left, with one alert of ten days ago added to it.
TEST(AlertsCommand, ARealRunsAlertsListedFilteredAndAsJson) {
  testing_support::TempDir home("halvex-home");
  testing_support::TempDir programs;
  testing_support::TempDir watched;
  fs::create_directory(home / "Documents");
  const fs::path store = home / ".halvexcybersecurity/endpoint/data/alerts.db";
  auto miner = testing_support::copy_executable("/bin/sleep", programs / "xmrig");
  auto child = testing_support::ChildProcess::exec(miner, {"xmrig", "300"});

  AgentProcess agent({.home = home.path(),
                      .args = {"--dry-run", "--no-tray"},
                      .env = {{"HALVEX_MONITOR_INTERVAL", "1"},
                              {"HALVEX_FIM_WATCH_PATHS", watched.path().string()},
                              {"PATH", testing_support::quiet_network_path(home.path())}}});
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  // The first flush stores what the first scans found.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stored(store) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(stored(store), 0) << agent.output();

  {
    // While the agent runs, and while a writer is in the middle of a transaction on the store.
    common::sqlite::Connection writer(store, common::sqlite::OpenMode::ReadWrite);
    writer.exec("BEGIN IMMEDIATE");
    auto [status, lines] = alerts(home.path(), {});
    writer.exec("ROLLBACK");
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(lines.empty());
    std::size_t miners = 0;
    for (const auto& line : lines) {
      miners += line.find("  HIGH      process_monitor") != std::string::npos &&
                line.ends_with("  Suspicious process detected: xmrig");
    }
    EXPECT_EQ(miners, 1u) << lines.front();
  }

  const std::string canary = (home / "Documents/.halvex_security_canary").string();
  // A rewrite of its content (a touch of its times alone is not a change: a restore does that).
  ASSERT_TRUE(static_cast<bool>(std::ofstream(canary, std::ios::app) << "encrypted")) << canary;
  ASSERT_TRUE(agent.wait_for("RANSOMWARE: Canary file modified")) << agent.output();
  testing_support::write_file(watched / kHostileName, "#!/bin/sh\necho hi\n");
  ASSERT_TRUE(agent.wait_for("File created: evil")) << agent.output();
  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();

  {
    common::sqlite::Connection db(store, common::sqlite::OpenMode::ReadWrite);
    db.prepare(
          "INSERT INTO alerts (alert_id, timestamp, severity, category, title, source, details) "
          "VALUES ('old-1', ?, 'low', 'auth', 'Sudo command executed', 'auth_monitor', '{}')")
        .bind(1, static_cast<double>(std::time(nullptr) - 10 * 86400))
        .run();
  }
  const std::int64_t total = stored(store);
  ASSERT_GE(total, 4);
  ASSERT_LE(total, 20) << "more than one page of alerts";

  // Newest first: the old alert last; one line per alert, every byte printable or UTF-8.
  auto [status, all] = alerts(home.path(), {});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(static_cast<std::int64_t>(all.size()), total);
  EXPECT_NE(all.back().find("  LOW       auth_monitor"), std::string::npos) << all.back();
  EXPECT_TRUE(all.back().ends_with("  Sudo command executed")) << all.back();
  EXPECT_EQ(count_with(all, "  CRITICAL  ransomware_monitor"), 1u);
  for (const auto& line : all) {
    EXPECT_EQ(line.size() > 19 ? line[4] : ' ', '-') << "starts with the local time: " << line;
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << line;
  }
  EXPECT_EQ(count_with(all, kHostileShown), 1u);

  std::int64_t high_and_above = 0;
  {
    common::sqlite::Connection db(store, common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT count(*) FROM alerts WHERE severity IN ('high', 'critical')");
    high_and_above = q.step() ? q.column_int64(0) : 0;
  }
  struct Case {
    std::vector<std::string> args;
    std::int64_t lines;
    std::vector<std::string> absent;  // on no line
    bool newest_first;                // the first line is the newest alert's
  };
  const std::vector<Case> cases = {
      {{"--severity", "critical"}, 1, {"  HIGH  ", "  MEDIUM  ", "  LOW  ", "  INFO  "}, false},
      {{"--sev=HIGH"}, high_and_above, {"  MEDIUM  ", "  LOW  ", "  INFO  "}, false},
      {{"--since", "7d"}, total - 1, {"Sudo command executed"}, true},
      {{"--since=1h", "--limit", "1"}, 1, {}, true},
      {{"--limit=2"}, 2, {}, true},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto [s, lines] = alerts(home.path(), c.args);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(static_cast<std::int64_t>(lines.size()), c.lines);
    for (const auto& text : c.absent) EXPECT_EQ(count_with(lines, text), 0u) << text;
    if (c.newest_first && !lines.empty()) {
      EXPECT_EQ(squeezed(lines.front()), squeezed(all.front()));
    }
  }

  // One object per line, the stored columns and the details parsed; the same alerts.
  auto [json_status, json_lines] = alerts(home.path(), {"--json"});
  EXPECT_EQ(json_status, 0);
  ASSERT_EQ(static_cast<std::int64_t>(json_lines.size()), total);
  bool miner_seen = false, hostile_seen = false;
  for (const auto& line : json_lines) {
    const Json row = Json::parse(line);
    for (const char* key : {"alert_id", "timestamp", "severity", "category", "title",
                            "description", "source", "details", "notified", "forwarded"}) {
      EXPECT_TRUE(row.contains(key)) << key << " in " << line;
    }
    EXPECT_TRUE(row["details"].is_object()) << line;
    if (row["title"] == "Suspicious process detected: xmrig") {
      miner_seen = true;
      EXPECT_EQ(row["details"]["name"], "xmrig");
      EXPECT_EQ(row["source"], "process_monitor");
      EXPECT_EQ(row["severity"], "high");
    }
    if (row["title"].get<std::string>().starts_with("File created: evil\x1b[2J\n")) {
      hostile_seen = true;
    }
  }
  EXPECT_TRUE(miner_seen);
  EXPECT_TRUE(hostile_seen);
  EXPECT_EQ(Json::parse(json_lines.back())["alert_id"], "old-1");

  // Nothing in the window: one line, still a success.
  auto [none_status, none] = alerts(home.path(), {"--since", "1s", "--severity", "critical"});
  EXPECT_EQ(none_status, 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none.front().starts_with("No alerts match (" + std::to_string(total) + " stored"))
      << none.front();
}

// The four states of a store that hold no listing, through the agent binary: each one line, exit
// status 0 when there is nothing to show yet, 1 when the store cannot be read. The store is found
// where HALVEX_ENDPOINT_DATA puts it, and none is ever created or changed.
TEST(AlertsCommand, MissingEmptyLockedAndDamagedStores) {
  testing_support::TempDir home("halvex-home");
  testing_support::TempDir data;
  const fs::path store = data / "alerts.db";
  struct Case {
    const char* name;
    std::function<void()> make;  // leaves the store in its state
    int status;
    std::string line_start;
  };
  std::unique_ptr<common::sqlite::Connection> locker;
  const std::vector<Case> cases = {
      {"missing", [] {}, 0, "No alerts yet: there is no alert store at " + store.string()},
      {"empty",
       [&] { endpoint::monitor::AlertManager made(data.path()); },
       0,
       "No alerts yet: the alert store " + store.string() + " holds none"},
      {"locked",
       [&] { endpoint::monitor::AlertManager made(data.path()); },
       1,
       "The alert store " + store.string() + " is locked by a writer; try again in a moment"},
      {"damaged",
       [&] { testing_support::write_file(store, std::string(4096, 'x')); },
       1,
       "The alert store " + store.string() + " cannot be read: "},
      {"no alert table",
       [&] { common::sqlite::Connection(store).exec("CREATE TABLE other (x)"); },
       1,
       "The alert store " + store.string() + " cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locker.reset();
    for (const auto& entry : fs::directory_iterator(data.path())) fs::remove_all(entry.path());
    c.make();
    const std::string before = fs::exists(store) ? testing_support::read_file(store) : "";
    // After the read above: closing any descriptor of the file drops this process's locks on it.
    if (std::string_view(c.name) == "locked") {
      locker = std::make_unique<common::sqlite::Connection>(store);
      locker->exec("BEGIN EXCLUSIVE");
    }
    for (bool json : {false, true}) {
      auto [status, lines] = alerts(home.path(), json ? std::vector<std::string>{"--json"}
                                                      : std::vector<std::string>{},
                                    {{"HALVEX_ENDPOINT_DATA", data.path().string()}});
      EXPECT_EQ(status, c.status);
      ASSERT_EQ(lines.size(), 1u) << lines.size();
      EXPECT_TRUE(lines.front().starts_with(c.line_start)) << lines.front();
    }
    EXPECT_EQ(fs::exists(store) ? testing_support::read_file(store) : "", before);
  }
  EXPECT_FALSE(fs::exists(home / ".halvexcybersecurity/endpoint/data"));
}

// The listing's text itself: with JSON, standard output carries JSON lines only and the notes go
// to standard error; on a terminal the title is cut to its width, elsewhere never.
TEST(AlertsListing, JsonKeepsNotesApartAndTitlesAreCutToTheTerminalOnly) {
  testing_support::TempDir data;
  std::ostringstream out, err;
  agent::AlertsQuery query;
  query.json = true;
  EXPECT_EQ(agent::show_alerts(data / "alerts.db", query, out, err, std::nullopt), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("No alerts yet: ")) << err.str();

  agent::StoredAlert alert;
  alert.timestamp = 1700000000;
  alert.severity = "medium";
  alert.source = "network_monitor";
  alert.title = "First-seen connection: " + std::string(200, 'x');
  const std::string full = agent::alert_line(alert, 18, std::nullopt);
  EXPECT_TRUE(full.ends_with(std::string(200, 'x')));
  EXPECT_NE(full.find("  MEDIUM    network_monitor     First-seen"), std::string::npos) << full;
  for (int columns : {80, 120}) {
    const std::string cut = agent::alert_line(alert, 18, columns);
    EXPECT_EQ(cut.size(), static_cast<std::size_t>(columns)) << cut;
    EXPECT_TRUE(cut.ends_with("x...")) << cut;
    EXPECT_TRUE(full.starts_with(cut.substr(0, cut.size() - 3)));
  }
  // A terminal too narrow still shows the start of the title.
  EXPECT_NE(agent::alert_line(alert, 18, 20).find("First-seen..."), std::string::npos);
}

}  // namespace
