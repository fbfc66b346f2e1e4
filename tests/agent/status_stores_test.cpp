// What `--status` shows of the agent's stores and footprint: the alert store and the offline
// queue as a real run of the agent left them, the running agent's memory and CPU, and stores
// that are locked by a writer, missing, or not databases at all. The report reads them without
// writing a byte or leaving a journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/status.h"
#include "common/json_text.h"
#include "common/sqlite.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::AgentProcess;
using Json = nlohmann::ordered_json;

constexpr const char* kAlertsSchema =
    "CREATE TABLE alerts (alert_id TEXT PRIMARY KEY, timestamp REAL NOT NULL, severity TEXT NOT "
    "NULL, category TEXT NOT NULL, title TEXT NOT NULL, description TEXT, source TEXT, details "
    "TEXT, notified INTEGER DEFAULT 0, forwarded INTEGER DEFAULT 0);"
    "CREATE INDEX idx_alerts_timestamp ON alerts(timestamp DESC);"
    "CREATE INDEX idx_alerts_severity ON alerts(severity);";
constexpr const char* kQueueSchema =
    "CREATE TABLE cloud_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, queued_at REAL NOT NULL, "
    "payload TEXT NOT NULL, attempts INTEGER DEFAULT 0);"
    "CREATE INDEX idx_cloud_queue_queued_at ON cloud_queue(queued_at);";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report's line that starts with `label`, or "" when it has none.
std::string line_with(const std::vector<std::string>& lines, const std::string& label) {
  for (const auto& line : lines) {
    if (line.starts_with(label)) return line;
  }
  return "";
}

std::string local_time(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The file's bytes and the names beside it, to show that a reader changed nothing.
struct Snapshot {
  std::string bytes;
  std::vector<std::string> names;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& file) {
  Snapshot s{testing_support::read_file(file), {}};
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    s.names.push_back(entry.path().filename().string());
  }
  std::sort(s.names.begin(), s.names.end());
  return s;
}

class StatusStores : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".halvexcybersecurity" / "endpoint" / "data"; }
  fs::path alerts() const { return data_dir() / "alerts.db"; }
  fs::path queue() const { return data_dir() / "cloud_queue.db"; }

  // Runs `--status` with a device token; returns its lines and how long it took.
  std::pair<std::vector<std::string>, std::chrono::milliseconds> report(
      std::map<std::string, std::string> env = {}) {
    env.emplace("HALVEX_API_URL", server_.url("/"));
    env.emplace("HALVEX_DEVICE_TOKEN", "status-token");
    const auto start = std::chrono::steady_clock::now();
    AgentProcess status({.home = home_.path(), .args = {"--status"}, .env = env});
    EXPECT_EQ(status.wait_exit(), 0) << status.output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return {lines_of(status.output()), took};
  }

  void SetUp() override { server_.script("/health", {{.status = 200}}); }

  testing_support::TempDir home_{"halvex-home"};
  testing_support::HttpServer server_;
};

// The stores as a run with its cloud down leaves them: the process monitor's alert stored, and
// at the stop the forwarder's events in the offline queue. While the agent runs, the report also
// shows its footprint, as /proc shows it.
TEST_F(StatusStores, StoresWrittenByARunAndTheRunningAgentsFootprint) {
  server_.script("/api/v1/ingest", {{.status = 503}});
  testing_support::TempDir programs;
  testing_support::TempDir feeds;
  auto miner = testing_support::copy_executable("/bin/sleep", programs / "xmrig");
  auto child = testing_support::ChildProcess::exec(miner, {"xmrig", "300"});
  AgentProcess agent(
      {.home = home_.path(),
       .args = {"--no-tray"},
       .env = {{"HALVEX_DEVICE_TOKEN", "status-token"},
               {"HALVEX_API_URL", server_.url("/")},
               {"HALVEX_MONITOR_INTERVAL", "1"},
               {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(feeds.path())},
               {"PATH", testing_support::quiet_network_path(home_.path())}}});
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  ASSERT_TRUE(agent.wait_for("Suspicious process ")) << agent.output();

  // The newest stored row, as the test reads it.
  struct Newest {
    std::int64_t count = 0;
    double timestamp = 0;
    std::string severity, title;
  };
  const auto newest = [this] {
    Newest n;
    common::sqlite::Connection db(alerts(), common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare(
        "SELECT (SELECT count(*) FROM alerts), timestamp, severity, title FROM alerts ORDER BY "
        "timestamp DESC LIMIT 1");
    if (q.step()) n = {q.column_int64(0), q.column_double(1), q.column_text(2), q.column_text(3)};
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (newest().count == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(newest().count, 0) << agent.output();

  {
    auto [lines, took] = report();
    EXPECT_EQ(line_with(lines, "  Running:   "),
              "  Running:   YES (PID " + std::to_string(agent.pid()) + ")");
    // Lines in order after the log size: alerts, queue, resources.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("  Alerts:    ")) << lines[lines.size() - 3];
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("  Queue:     ")) << lines[lines.size() - 2];
    const std::string resources = lines.back();
    ASSERT_TRUE(resources.starts_with("  Resources: ")) << resources;
    const auto mb_end = resources.find(" MB memory, ");
    ASSERT_NE(mb_end, std::string::npos) << resources;
    ASSERT_TRUE(resources.ends_with("% CPU")) << resources;
    const long shown_mb = std::stol(resources.substr(13, mb_end - 13));
    const double shown_cpu = std::stod(resources.substr(mb_end + 12));
    // The agent's resident set as /proc shows it now; it moves a little between the readings.
    std::ifstream statm("/proc/" + std::to_string(agent.pid()) + "/statm");
    long size_pages = 0, resident_pages = 0;
    statm >> size_pages >> resident_pages;
    const double actual_mb = resident_pages * ::sysconf(_SC_PAGESIZE) / 1048576.0;
    EXPECT_GT(shown_mb, 0);
    EXPECT_NEAR(shown_mb, actual_mb, std::max(16.0, actual_mb * 0.25)) << resources;
    EXPECT_GE(shown_cpu, 0.0);
    EXPECT_LE(shown_cpu, 100.0 * std::thread::hardware_concurrency()) << resources;
  }

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();

  // The final flush could not deliver: what it held is in the queue.
  std::int64_t queued = 0;
  {
    common::sqlite::Connection db(queue(), common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT payload FROM cloud_queue");
    while (q.step()) queued += static_cast<std::int64_t>(Json::parse(q.column_text(0)).size());
  }
  ASSERT_GT(queued, 0) << agent.output();

  const Newest n = newest();
  const Snapshot alerts_before = snapshot(alerts());
  auto [lines, took] = report();
  EXPECT_EQ(line_with(lines, "  Running:   "), "  Running:   NO");  // the run removed its PID file
  EXPECT_EQ(lines[lines.size() - 2], "  Alerts:    " + std::to_string(n.count) + " stored, last " +
                                         local_time(n.timestamp) + " (" + n.severity + ": " +
                                         n.title + ")");
  EXPECT_EQ(lines.back(),
            "  Queue:     " + std::to_string(queued) + " events waiting for the cloud");
  EXPECT_EQ(line_with(lines, "  Resources: "), "");
  EXPECT_EQ(snapshot(alerts()), alerts_before) << "the report changed the store";
}

// A writer that holds the stores locked (BEGIN EXCLUSIVE) makes the report say so once its busy
// time-out has passed, not hang; a writer in the middle of an ordinary write transaction does not
// keep it from reading. Neither store is changed, and no journal is left beside it.
TEST_F(StatusStores, LockedStoresAreReportedBusyWithoutWaitingLong) {
  fs::create_directories(data_dir());
  common::sqlite::Connection alerts_db(alerts());
  alerts_db.exec(kAlertsSchema);
  alerts_db.exec(
      "INSERT INTO alerts (alert_id, timestamp, severity, category, title) VALUES "
      "('a1', 1700000000.5, 'high', 'process', 'older'), "
      "('a2', 1700000100.25, 'critical', 'file_integrity', 'Canary modified'), "
      "('a3', 1600000000, 'low', 'auth', 'oldest')");
  common::sqlite::Connection queue_db(queue());
  queue_db.exec(kQueueSchema);
  queue_db.prepare("INSERT INTO cloud_queue (queued_at, payload) VALUES (?, ?)")
      .bind(1, static_cast<double>(std::time(nullptr)))
      .bind(2, "[{\"type_name\": \"a\"}, {\"type_name\": \"b\"}]")
      .run();
  const std::string alerts_line =
      "  Alerts:    3 stored, last " + local_time(1700000100.25) + " (critical: Canary modified)";

  const Snapshot alerts_before = snapshot(alerts());
  struct Case {
    const char* name;
    const char* begin;
    std::string alerts, queue;
  };
  const std::vector<Case> cases = {
      {"exclusive", "BEGIN EXCLUSIVE", "  Alerts:    busy (locked by a writer)",
       "  Queue:     busy (locked by a writer)"},
      {"write transaction", "BEGIN IMMEDIATE", alerts_line,
       "  Queue:     2 events waiting for the cloud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts_db.exec(c.begin);
    queue_db.exec(c.begin);
    auto [lines, took] = report();
    alerts_db.exec("ROLLBACK");
    queue_db.exec("ROLLBACK");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.alerts);
    EXPECT_EQ(lines.back(), c.queue);
    // Two busy time-outs and a start-up; a hang would be the writer's whole transaction.
    EXPECT_LT(took, 20s);
  }
  EXPECT_EQ(snapshot(alerts()), alerts_before);
}

// Missing stores give no lines; a store that is not a database, or has no table, gives
// "unreadable" and the report goes on. The stores are found where HALVEX_ENDPOINT_DATA puts them.
TEST_F(StatusStores, MissingAndDamagedStores) {
  testing_support::TempDir elsewhere;
  struct Case {
    const char* name;
    std::optional<std::string> alerts_bytes, queue_bytes;  // nullopt: no file
    std::vector<std::string> tail;                         // the lines after the feeds line
  };
  const std::string garbage(4096, 'x');
  const std::vector<Case> cases = {
      {"both missing", std::nullopt, std::nullopt, {}},
      {"garbage alerts, no queue", garbage, std::nullopt, {"  Alerts:    unreadable"}},
      {"empty files", "", "", {"  Alerts:    unreadable", "  Queue:     unreadable"}},
      {"no alerts, garbage queue", std::nullopt, garbage, {"  Queue:     unreadable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere.path() / "data");
    fs::create_directories(elsewhere.path() / "data");
    if (c.alerts_bytes)
      testing_support::write_file(elsewhere.path() / "data" / "alerts.db", *c.alerts_bytes);
    if (c.queue_bytes) {
      testing_support::write_file(elsewhere.path() / "data" / "cloud_queue.db", *c.queue_bytes);
    }
    auto [lines, took] = report({{"HALVEX_ENDPOINT_DATA", (elsewhere.path() / "data").string()}});
    const auto feeds = std::find(lines.begin(), lines.end(), "  Feeds:     0 cached");
    ASSERT_NE(feeds, lines.end());
    EXPECT_EQ(std::vector<std::string>(feeds + 1, lines.end()), c.tail);
    if (c.alerts_bytes) {
      EXPECT_EQ(testing_support::read_file(elsewhere.path() / "data" / "alerts.db"),
                *c.alerts_bytes);
    }
  }
  // The default place was never made.
  EXPECT_FALSE(fs::exists(data_dir()));
}

// The lines themselves, on stores made here: what counts as waiting in the queue, and stored
// text that must not steer the terminal.
TEST(StatusStoreLines, QueueCountsWaitingEventsAndTitlesStayOnOneLine) {
  testing_support::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  {
    common::sqlite::Connection db(dir / "cloud_queue.db");
    db.exec(kQueueSchema);
    struct Row {
      double queued_at;
      std::string payload;
    };
    const std::vector<Row> rows = {
        {t - 60, "[{\"a\": 1}, {\"a\": 2}, {\"a\": 3}]"},  // 3
        {t - 6 * 86400, "[{\"a\": 1}]"},                   // 1
        {t - 7 * 86400 - 1, "[{\"a\": 1}, {\"a\": 2}]"},   // too old: dropped unsent
        {t - 10, "not json"},                              // dropped unsent
        {t - 5, "{\"a\": 1}"},                             // not a chunk
        {t - 1, "[]"},
    };
    for (const auto& r : rows) {
      db.prepare("INSERT INTO cloud_queue (queued_at, payload) VALUES (?, ?)")
          .bind(1, r.queued_at)
          .bind(2, r.payload)
          .run();
    }
  }
  EXPECT_EQ(agent::queue_line(dir / "cloud_queue.db", now),
            "  Queue:     4 events waiting for the cloud");

  {
    common::sqlite::Connection db(dir / "alerts.db");
    db.exec(kAlertsSchema);
    db.exec(
        "INSERT INTO alerts (alert_id, timestamp, severity, category, title) VALUES "
        "('x', 1700000000, 'high', 'process', 'Suspicious process detected: ' || "
        "char(27) || '[2J' || char(10) || 'forged line')");
  }
  EXPECT_EQ(agent::alerts_line(dir / "alerts.db"),
            "  Alerts:    1 stored, last " + local_time(1700000000) +
                " (high: Suspicious process detected: \\x1b[2J\\nforged line)");
  {
    common::sqlite::Connection db(dir / "alerts.db");
    db.exec("DELETE FROM alerts");
    db.prepare(
          "INSERT INTO alerts (alert_id, timestamp, severity, category, title) VALUES "
          "('y', 1700000000, 'low', 'process', ?)")
        .bind(1, std::string(300, 'T'))
        .run();
  }
  EXPECT_EQ(agent::alerts_line(dir / "alerts.db"), "  Alerts:    1 stored, last " +
                                                       local_time(1700000000) +
                                                       " (low: " + std::string(100, 'T') + "...)");
  {
    common::sqlite::Connection db(dir / "alerts.db");
    db.exec("DELETE FROM alerts");
  }
  EXPECT_EQ(agent::alerts_line(dir / "alerts.db"), "  Alerts:    0 stored");
}

}  // namespace
