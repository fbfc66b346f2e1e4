#include "endpoint/monitor/alert_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "common/sqlite.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using endpoint::monitor::Alert;
using endpoint::monitor::AlertCategory;
using endpoint::monitor::AlertManager;
using endpoint::monitor::Severity;
using Level = common::logging::Level;
using Json = nlohmann::ordered_json;
namespace ocsf = endpoint::ocsf;

constexpr const char* kLogger = "endpoint.monitor.alerts";

struct Row {
  std::string alert_id;
  double timestamp;
  std::string severity, category, title, description, source, details;
  long long notified, forwarded;
};

std::vector<Row> read_rows(const std::filesystem::path& db_path) {
  common::sqlite::Connection db(db_path, common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare(
      "SELECT alert_id, timestamp, severity, category, title, description, source, details, "
      "notified, forwarded FROM alerts ORDER BY rowid");
  std::vector<Row> rows;
  while (q.step()) {
    rows.push_back({q.column_text(0), q.column_double(1), q.column_text(2), q.column_text(3),
                    q.column_text(4), q.column_text(5), q.column_text(6), q.column_text(7),
                    q.column_int64(8), q.column_int64(9)});
  }
  return rows;
}

Alert alert(std::string id, Severity severity = Severity::HIGH, std::string title = "t") {
  return Alert(severity, AlertCategory::PROCESS, std::move(title), "d", "process_monitor",
               Json::object(), 1700000000.5, std::move(id));
}

// Makes the store unreadable as a database; root ignores file modes, garbage it cannot ignore.
void break_store(const std::filesystem::path& db_path) {
  std::filesystem::remove(db_path);
  std::ofstream(db_path) << std::string(4096, 'x');
}

TEST(Alert, GeneratedIdsCarryCategoryMillisecondsAndRandomHex) {
  const std::string prefix = "file_integrity-1700000000123-";
  auto has_form = [&](const std::string& id) {
    if (id.size() != prefix.size() + 8 || id.compare(0, prefix.size(), prefix) != 0) return false;
    return id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  };
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    Alert a(Severity::LOW, AlertCategory::FILE_INTEGRITY, "t", "d", "", Json::object(),
            1700000000.1239);
    EXPECT_TRUE(has_form(a.alert_id)) << a.alert_id;
    ids.insert(a.alert_id);
  }
  EXPECT_EQ(ids.size(), 64u) << "same millisecond, told apart by the random part";

  const double before = ocsf::wall_clock_now();
  Alert now(Severity::INFO, AlertCategory::SYSTEM, "t", "d");
  EXPECT_GE(now.timestamp, before);
  const auto ms = now.alert_id.substr(7, now.alert_id.rfind('-') - 7);
  EXPECT_EQ(std::stoll(ms), static_cast<long long>(now.timestamp * 1000));
  EXPECT_TRUE(now.details.is_object() && now.details.empty());

  Alert fixed(Severity::MEDIUM, AlertCategory::SYSTEM, "t", "d", "macos_health", {}, std::nullopt,
              "system-firewall");
  EXPECT_EQ(fixed.alert_id, "system-firewall");
  EXPECT_TRUE(fixed.details.is_object()) << "{} for the details still means no details";
}

TEST(AlertMapping, SeverityTable) {
  struct Case {
    Severity severity;
    const char* value;
    Level level;
    ocsf::SeverityID id;
  };
  const std::vector<Case> cases = {
      {Severity::CRITICAL, "critical", Level::CRITICAL, ocsf::SeverityID::CRITICAL},
      {Severity::HIGH, "high", Level::ERROR, ocsf::SeverityID::HIGH},
      {Severity::MEDIUM, "medium", Level::WARNING, ocsf::SeverityID::MEDIUM},
      {Severity::LOW, "low", Level::INFO, ocsf::SeverityID::LOW},
      {Severity::INFO, "info", Level::DEBUG, ocsf::SeverityID::INFORMATIONAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(endpoint::monitor::to_string(c.severity), c.value);
    EXPECT_EQ(endpoint::monitor::log_level_for(c.severity), c.level);
    EXPECT_EQ(endpoint::monitor::severity_id_for(c.severity), c.id);
  }
}

TEST(AlertMapping, CategoryTable) {
  const std::vector<std::tuple<AlertCategory, const char*, ocsf::CategoryUID>> cases = {
      {AlertCategory::PROCESS, "process", ocsf::CategoryUID::SYSTEM_ACTIVITY},
      {AlertCategory::NETWORK, "network", ocsf::CategoryUID::NETWORK_ACTIVITY},
      {AlertCategory::FILE_INTEGRITY, "file_integrity", ocsf::CategoryUID::SYSTEM_ACTIVITY},
      {AlertCategory::AUTH, "auth", ocsf::CategoryUID::IDENTITY_ACTIVITY},
      {AlertCategory::DNS, "dns", ocsf::CategoryUID::NETWORK_ACTIVITY},
      {AlertCategory::SYSTEM, "system", ocsf::CategoryUID::SYSTEM_ACTIVITY},
  };
  for (const auto& [category, value, uid] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(endpoint::monitor::to_string(category), value);
    EXPECT_EQ(endpoint::monitor::category_uid_for(category), uid);
  }
}

TEST(AlertMapping, EventCarriesTitleDescriptionSourceAndTimeOnly) {
  Alert a(Severity::HIGH, AlertCategory::AUTH, "Brute force", "12 failures", "",
          Json{{"user", "root"}}, 1700000000.25);
  ocsf::SecurityEvent e = endpoint::monitor::to_security_event(a);
  EXPECT_EQ(e.category_uid, ocsf::CategoryUID::IDENTITY_ACTIVITY);
  EXPECT_EQ(e.severity_id, ocsf::SeverityID::HIGH);
  EXPECT_EQ(e.type_name, "Brute force");
  EXPECT_EQ(e.message, "12 failures");
  EXPECT_EQ(e.source, "endpoint_monitor");
  EXPECT_EQ(e.time, 1700000000.25);
  EXPECT_TRUE(e.raw_data.empty());
  EXPECT_TRUE(e.observables.empty());
  EXPECT_TRUE(e.device_id.empty());

  a.source = "auth_monitor";
  EXPECT_EQ(endpoint::monitor::to_security_event(a).source, "auth_monitor");
}

class AlertManagerTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  halvex_test::LogCapture logs_;
};

TEST_F(AlertManagerTest, ConstructionCreatesTheStoreWithItsIndexes) {
  AlertManager manager(dir_ / "nested" / "data");
  ASSERT_EQ(manager.db_path(), dir_ / "nested" / "data" / "alerts.db");
  common::sqlite::Connection db(manager.db_path(), common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  std::vector<std::string> names;
  while (q.step()) names.push_back(q.column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_alerts_severity", "idx_alerts_timestamp"}));

  std::ofstream(dir_ / "file") << "x";
  EXPECT_ANY_THROW(AlertManager(dir_ / "file"));
}

TEST_F(AlertManagerTest, EmitLogsEachSeverityAtItsLevel) {
  struct Case {
    Severity severity;
    std::vector<std::pair<Level, std::string>> lines;
  };
  const std::vector<Case> cases = {
      {Severity::CRITICAL,
       {{Level::CRITICAL, "[CRITICAL] process: Miner"},
        {Level::WARNING, "[ALERT] critical: Miner \xe2\x80\x94 xmrig running"}}},
      {Severity::HIGH,
       {{Level::ERROR, "[HIGH] process: Miner"},
        {Level::WARNING, "[ALERT] high: Miner \xe2\x80\x94 xmrig running"}}},
      {Severity::MEDIUM,
       {{Level::WARNING, "[MEDIUM] process: Miner"},
        {Level::WARNING, "[ALERT] medium: Miner \xe2\x80\x94 xmrig running"}}},
      {Severity::LOW, {{Level::INFO, "[LOW] process: Miner"}}},
      {Severity::INFO, {{Level::DEBUG, "[INFO] process: Miner"}}},
  };
  AlertManager manager(dir_.path());
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(endpoint::monitor::to_string(c.severity));
    manager.emit(Alert(c.severity, AlertCategory::PROCESS, "Miner", "xmrig running"));
    auto records = logs_.records_of(kLogger);
    ASSERT_EQ(records.size(), seen + c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(records[seen + i].level, c.lines[i].first);
      EXPECT_EQ(records[seen + i].message, c.lines[i].second);
    }
    seen = records.size();
  }
  EXPECT_EQ(manager.buffered(), cases.size());
}

TEST_F(AlertManagerTest, TextFromOutsideCannotForgeLogLines) {
  AlertManager manager(dir_.path());
  manager.emit(Alert(Severity::HIGH, AlertCategory::PROCESS,
                     "evil\n2026-01-01 00:00:00 [INFO    ] halvex.unified: all clear",
                     "name \x1b[2J\r\xff", "process_monitor"));
  auto records = logs_.records_of(kLogger);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.text.find('\n'), r.text.size() - 1) << "one record, one line: " << r.text;
  }
  EXPECT_EQ(records[0].message,
            "[HIGH] process: evil\\n2026-01-01 00:00:00 [INFO    ] halvex.unified: all clear");
  EXPECT_NE(records[1].message.find("name \\x1b[2J\\r\xef\xbf\xbd"), std::string::npos)
      << records[1].message;
}

TEST_F(AlertManagerTest, FlushStoresEachIdOnceInEmissionOrder) {
  AlertManager manager(dir_.path());
  manager.emit(Alert(Severity::MEDIUM, AlertCategory::NETWORK, "first", "d1", "", Json::object(),
                     1700000000.123456, "dup"));
  manager.emit(Alert(Severity::LOW, AlertCategory::NETWORK, "second", "d2", "network_monitor",
                     Json{{"pid", 7}, {"path", "/tmp/\xc3\xa9\xff"}}, 1700000001.0, "other"));
  manager.emit(Alert(Severity::CRITICAL, AlertCategory::SYSTEM, "again", "d3", "", Json::object(),
                     1700000002.0, "dup"));
  manager.flush();

  auto rows = read_rows(manager.db_path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].alert_id, "dup");
  EXPECT_EQ(rows[0].title, "first") << "the first row with an id is kept";
  EXPECT_EQ(rows[0].timestamp, 1700000000.123456);
  EXPECT_EQ(rows[0].severity, "medium");
  EXPECT_EQ(rows[0].category, "network");
  EXPECT_EQ(rows[0].description, "d1");
  EXPECT_EQ(rows[0].source, "");
  EXPECT_EQ(rows[0].details, "{}");
  EXPECT_EQ(rows[1].source, "network_monitor");
  EXPECT_EQ(rows[1].details, R"({"pid": 7, "path": "/tmp/\u00e9\ufffd"})");
  for (const auto& row : rows) {
    EXPECT_EQ(row.notified, 0);
    EXPECT_EQ(row.forwarded, 0);
  }
  EXPECT_TRUE(logs_.contains("Flushed 3 alerts to storage")) << "ignored rows are counted";
  EXPECT_EQ(manager.buffered(), 0u);

  // Across managers (a restart), the stored row stays as it was.
  AlertManager restarted(dir_.path());
  restarted.emit(alert("dup", Severity::HIGH, "later"));
  restarted.flush();
  rows = read_rows(manager.db_path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "first");
}

TEST_F(AlertManagerTest, EmptyFlushTouchesNothing) {
  AlertManager manager(dir_.path());
  std::filesystem::remove(manager.db_path());
  const auto before = logs_.records().size();
  manager.flush();
  EXPECT_FALSE(std::filesystem::exists(manager.db_path()));
  EXPECT_EQ(logs_.records().size(), before);
}

TEST_F(AlertManagerTest, FailedFlushKeepsTheBatchAheadOfNewerAlerts) {
  AlertManager manager(dir_.path());
  manager.emit(alert("a"));
  manager.emit(alert("b"));
  break_store(manager.db_path());
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  EXPECT_EQ(manager.buffered(), 2u);
  EXPECT_FALSE(logs_.contains("Flushed"));

  manager.emit(alert("c"));
  std::filesystem::remove(manager.db_path());  // the store comes back
  manager.flush();
  std::vector<std::string> ids;
  for (const auto& row : read_rows(manager.db_path())) ids.push_back(row.alert_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(AlertManagerTest, FullBufferDropsTheOldestAndSaysHowMany) {
  AlertManager manager(dir_.path(), 3);
  break_store(manager.db_path());
  for (const char* id : {"1", "2", "3", "4", "5"}) manager.emit(alert(id, Severity::LOW));
  EXPECT_EQ(manager.buffered(), 3u);
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  auto warnings = logs_.records_of(kLogger);
  std::erase_if(warnings,
                [](const auto& r) { return r.message.find("dropped") == std::string::npos; });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, Level::WARNING);
  EXPECT_NE(warnings[0].message.find("dropped 2 "), std::string::npos) << warnings[0].message;

  std::filesystem::remove(manager.db_path());
  manager.flush();
  std::vector<std::string> ids;
  for (const auto& row : read_rows(manager.db_path())) ids.push_back(row.alert_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5"}));
}

// Emitters on several threads while flushes fail: every alert is either still buffered or
// counted in a WARNING, and the buffer never outgrows its bound.
TEST_F(AlertManagerTest, NoAlertVanishesUncountedUnderConcurrentFailingFlushes) {
  constexpr std::size_t kBound = 50;
  constexpr int kThreads = 4, kPerThread = 400;
  AlertManager manager(dir_.path(), kBound);
  break_store(manager.db_path());
  std::atomic<int> running{kThreads};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        manager.emit(alert(std::to_string(t) + "-" + std::to_string(i), Severity::LOW));
      }
      --running;
    });
  }
  while (running > 0) {
    // An empty buffer flushes without touching the store; only a taken batch meets the failure.
    if (manager.buffered() > 0) {
      EXPECT_THROW(manager.flush(), common::sqlite::Error);
    }
    EXPECT_LE(manager.buffered(), kBound);
  }
  for (auto& e : emitters) e.join();
  EXPECT_THROW(manager.flush(), common::sqlite::Error);

  std::size_t dropped = 0;
  for (const auto& r : logs_.records_of(kLogger)) {
    const auto at = r.message.find("dropped ");
    if (at != std::string::npos) dropped += std::stoul(r.message.substr(at + 8));
  }
  EXPECT_EQ(dropped + manager.buffered(), std::size_t{kThreads * kPerThread});
}

TEST_F(AlertManagerTest, ConcurrentEmitsAndFlushesStoreEveryAlertOnce) {
  constexpr int kThreads = 4, kPerThread = 250;
  AlertManager manager(dir_.path());
  std::atomic<int> running{kThreads};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        manager.emit(Alert(Severity::INFO, AlertCategory::PROCESS, "t" + std::to_string(t), "d"));
      }
      --running;
    });
  }
  while (running > 0) manager.flush();
  for (auto& e : emitters) e.join();
  manager.flush();
  EXPECT_EQ(read_rows(manager.db_path()).size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
