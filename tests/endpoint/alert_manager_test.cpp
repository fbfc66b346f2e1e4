/*
 * Checks alerts and the manager that logs, buffers, stores and forwards them. An Alert gets a
 * generated id unless one is given, and maps its severity and category to a log level, a severity
 * id and a category uid; to_security_event turns it into what the cloud forwarder takes.
 * AlertManager::emit logs and buffers, commit or the group commit thread writes buffered alerts to
 * alerts.db, and flush stores the rest, hands each alert to the forwarder once and empties the
 * buffer. Helpers break, mend and corrupt the store file to drive the failure paths.
 */
#include "endpoint/monitor/alert_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/sqlite.h"
#include "endpoint/cloud/forwarder.h"
#include "tests/support/http_server.h"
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

// The manager's logger name; captured records are filtered by it.
constexpr const char* kLogger = "endpoint.monitor.alerts";

// One row of the alerts table, in the order read_rows selects its columns; notified and forwarded
// read as 0 or 1 in these tests.
struct Row {
  std::string alert_id;
  double timestamp;
  std::string severity, category, title, description, source, details;
  long long notified, forwarded;
};

// Reads through a read-only connection in rowid order, here the order of insertion; it throws if
// the store or its table is missing.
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
  // Fixed timestamp and explicit id keep the alert predictable, so tests can compare stored ids.
  return Alert(severity, AlertCategory::PROCESS, std::move(title), "d", "process_monitor",
               Json::object(), 1700000000.5, std::move(id));
}

// Makes the store impossible to open, as a full or read-only disk would; root ignores file modes,
// a directory in the store's place it cannot ignore. `mend_store` undoes it.
void break_store(const std::filesystem::path& db_path) {
  std::filesystem::remove(db_path);
  // Opening a directory as a database fails for any user, unlike a read-only file mode.
  std::filesystem::create_directory(db_path);
}
// remove_all because the path may be a directory; the next open then creates a fresh store.
void mend_store(const std::filesystem::path& db_path) { std::filesystem::remove_all(db_path); }

// A store whose header is fine but whose pages are not: it opens, and the quick check fails.
void corrupt_pages(const std::filesystem::path& db_path) {
  {
    common::sqlite::Connection db(db_path);
    db.exec(
        "CREATE TABLE IF NOT EXISTS filler (x TEXT); CREATE INDEX IF NOT EXISTS f ON filler(x)");
    // Two hundred 300-byte rows plus an index spread the data over many pages beyond the first.
    for (int i = 0; i < 200; ++i) {
      db.prepare("INSERT INTO filler VALUES (?)").bind(1, std::string(300, 'a' + i % 26)).run();
    }
  }
  std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
  // Writing starts 16 bytes into the second 4096-byte page, so the first page, which holds the
  // header, stays intact and the file still opens.
  file.seekp(4096 + 16);
  file << std::string(3 * 4096, '\x5a');
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file as bytes, for comparing a set-aside copy with what was damaged.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // A journal moved aside with the store shares the prefix; it is left out so only store copies
    // are counted.
    if (name.starts_with("alerts.db.corrupt-") && !name.ends_with("-journal")) {
      found.push_back(entry.path());
    }
  }
  // Sorted so the order does not depend on the directory listing.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Alert, GeneratedIdsCarryCategoryMillisecondsAndRandomHex) {
  const std::string prefix = "file_integrity-1700000000123-";
  auto has_form = [&](const std::string& id) {
    // An id is the category, a dash, the timestamp in whole milliseconds, a dash, and eight
    // lowercase hex digits. 1700000000.1239 gives 1700000000123, truncated rather than rounded.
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
  // Sixty-four ids in the same millisecond all differ, so the hex part varies between alerts.
  EXPECT_EQ(ids.size(), 64u) << "same millisecond, told apart by the random part";

  const double before = ocsf::wall_clock_now();
  Alert now(Severity::INFO, AlertCategory::SYSTEM, "t", "d");
  EXPECT_GE(now.timestamp, before);
  // The category system plus its dash is seven characters, so substr from 7 up to the last dash
  // yields the millisecond field.
  const auto ms = now.alert_id.substr(7, now.alert_id.rfind('-') - 7);
  // With no timestamp given, the alert takes the current time, and the id's millisecond field
  // matches it.
  EXPECT_EQ(std::stoll(ms), static_cast<long long>(now.timestamp * 1000));
  EXPECT_TRUE(now.details.is_object() && now.details.empty());

  Alert fixed(Severity::MEDIUM, AlertCategory::SYSTEM, "t", "d", "macos_health", {}, std::nullopt,
              "system-firewall");
  // An explicit id is used unchanged.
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
  // Each severity's text, log level and severity id; INFO logs at DEBUG, one step below its name.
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
  // Process, file integrity and system map to system activity; network and DNS map to network
  // activity; auth maps to identity activity.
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
  // The details object is not copied into raw data or observables, and an empty source was
  // reported as endpoint_monitor.
  EXPECT_TRUE(e.raw_data.empty());
  EXPECT_TRUE(e.observables.empty());
  EXPECT_TRUE(e.device_id.empty());

  a.source = "auth_monitor";
  // A non-empty source is passed through as it is.
  EXPECT_EQ(endpoint::monitor::to_security_event(a).source, "auth_monitor");
}

class AlertManagerTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Captures the records logged during each test, so expectations can read what the manager
  // logged.
  halvex_test::LogCapture logs_;
};

TEST_F(AlertManagerTest, ConstructionCreatesTheStoreWithItsIndexes) {
  AlertManager manager(dir_ / "nested" / "data");
  // Construction creates missing parent directories and places alerts.db inside the given one.
  ASSERT_EQ(manager.db_path(), dir_ / "nested" / "data" / "alerts.db");
  common::sqlite::Connection db(manager.db_path(), common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  std::vector<std::string> names;
  while (q.step()) names.push_back(q.column_text(0));
  // Exactly the two idx_ indexes, on severity and timestamp, exist after construction.
  EXPECT_EQ(names, (std::vector<std::string>{"idx_alerts_severity", "idx_alerts_timestamp"}));

  std::ofstream(dir_ / "file") << "x";
  // A regular file where the data directory should be makes construction throw.
  EXPECT_ANY_THROW(AlertManager(dir_ / "file"));
}

TEST_F(AlertManagerTest, EmitLogsEachSeverityAtItsLevel) {
  struct Case {
    Severity severity;
    std::vector<std::pair<Level, std::string>> lines;
  };
  // Every alert is logged once at its severity's level. CRITICAL, HIGH and MEDIUM also log an
  // [ALERT] line at WARNING with the description after the title.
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
  // Records seen before each case, so only that case's new records are compared.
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
  // Emit only logs and buffers, so all five are still waiting for a flush.
  EXPECT_EQ(manager.buffered(), cases.size());
}

TEST_F(AlertManagerTest, TextFromOutsideCannotForgeLogLines) {
  AlertManager manager(dir_.path());
  // Title and description both come from outside the manager. One carries a line end followed by
  // text shaped like a record, the other a terminal escape, a carriage return and an ill-formed
  // byte.
  manager.emit(Alert(Severity::HIGH, AlertCategory::PROCESS,
                     "evil\n2026-01-01 00:00:00 [INFO    ] halvex.unified: all clear",
                     "name \x1b[2J\r\xff", "process_monitor"));
  auto records = logs_.records_of(kLogger);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    // The only line end is the last character, so each record stays one line.
    EXPECT_EQ(r.text.find('\n'), r.text.size() - 1) << "one record, one line: " << r.text;
  }
  EXPECT_EQ(records[0].message,
            "[HIGH] process: evil\\n2026-01-01 00:00:00 [INFO    ] halvex.unified: all clear");
  // The ill-formed byte is shown as the replacement sequence.
  EXPECT_NE(records[1].message.find("name \\x1b[2J\\r\xef\xbf\xbd"), std::string::npos)
      << records[1].message;
}

TEST_F(AlertManagerTest, FlushStoresEachIdOnceInEmissionOrder) {
  AlertManager manager(dir_.path());
  // The first and third alerts share the id dup and go into the same flush batch.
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
  // A second manager on the same directory shares the store, and the earlier row with that id
  // still wins.
  restarted.emit(alert("dup", Severity::HIGH, "later"));
  restarted.flush();
  rows = read_rows(manager.db_path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "first");
}

TEST_F(AlertManagerTest, EmptyFlushTouchesNothing) {
  AlertManager manager(dir_.path());
  // With the store file removed, an empty buffer flushes without opening it, so the file is not
  // recreated and nothing is logged.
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
  // The failure reaches the caller and the batch goes back into the buffer.
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  EXPECT_EQ(manager.buffered(), 2u);
  EXPECT_FALSE(logs_.contains("Flushed"));

  manager.emit(alert("c"));
  mend_store(manager.db_path());  // the store comes back
  manager.flush();
  std::vector<std::string> ids;
  for (const auto& row : read_rows(manager.db_path())) ids.push_back(row.alert_id);
  // The returned batch stays ahead of c, emitted after the failure, so emission order is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

// The cloud does not wait for the store: each alert is handed to the forwarder once, by the
// first flush that takes it, however many flushes the store keeps failing; one WARNING per run
// of failures.
TEST_F(AlertManagerTest, AFailingStoreForwardsEachAlertOnceAndWarnsOncePerEpisode) {
  // Nothing has to answer at this address: events_submitted counts what the manager handed over,
  // whatever happens to delivery.
  endpoint::cloud::CloudForwarder forwarder({.api_url = "http://127.0.0.1:9",
                                             .device_token = "tok",
                                             .device_id = "dev",
                                             .offline_db_path = dir_ / "queue" / "cloud_queue.db"});
  AlertManager manager(dir_ / "data");
  manager.set_forwarder(&forwarder);
  const auto submitted = [&] { return forwarder.stats.events_submitted.load(); };
  const auto episode_warnings = [&] {
    int n = 0;
    for (const auto& r : logs_.records_of(kLogger)) {
      // Only WARNING records about the store not being writable count, and each must name the
      // store's path.
      if (r.level != Level::WARNING || r.message.find("cannot be stored") == std::string::npos) {
        continue;
      }
      EXPECT_NE(r.message.find(manager.db_path().string()), std::string::npos) << r.message;
      ++n;
    }
    return n;
  };

  break_store(manager.db_path());
  manager.emit(alert("a"));
  manager.emit(alert("b"));
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  // Both alerts reach the forwarder even though the flush threw.
  EXPECT_EQ(submitted(), 2);
  manager.emit(alert("c"));
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  EXPECT_EQ(submitted(), 3) << "a and b are not handed over again";
  EXPECT_EQ(manager.buffered(), 3u);
  // Two failed flushes in a row give one warning.
  EXPECT_EQ(episode_warnings(), 1);

  mend_store(manager.db_path());
  manager.emit(alert("d"));
  manager.flush();
  // Only d is new to the forwarder; a, b and c were handed over earlier.
  EXPECT_EQ(submitted(), 4);
  std::vector<std::string> ids;
  for (const auto& row : read_rows(manager.db_path())) ids.push_back(row.alert_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Recovery is logged, ending the episode.
  EXPECT_TRUE(logs_.contains("is writable again"));
  EXPECT_EQ(manager.buffered(), 0u);

  // A later failure is a new episode.
  break_store(manager.db_path());
  manager.emit(alert("e"));
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  EXPECT_EQ(submitted(), 5);
  // A failure after recovery warns again.
  EXPECT_EQ(episode_warnings(), 2);
}

// A store that is not a database, or that fails the quick check, does not stop the manager from
// being built: it is moved aside whole, with one WARNING naming both paths, and a fresh store
// takes its place.
TEST_F(AlertManagerTest, ADamagedStoreIsSetAsideAtConstruction) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  // Three kinds of damage: a file of repeated bytes, a valid header with overwritten pages, and
  // garbage with a journal file beside it.
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::filesystem::path& db) { std::ofstream(db) << std::string(4096, 'x'); }},
      {"corrupt pages", corrupt_pages},
      {"garbage with a journal beside it",
       [](const std::filesystem::path& db) {
         std::ofstream(db) << std::string(8192, '\x01');
         std::ofstream(db.string() + "-journal") << std::string(4096, '\x02');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto db = dir / "alerts.db";
    c.damage(db);
    const std::string damaged = read_bytes(db);
    const auto warnings_before = logs_.records_of(kLogger).size();
    // Taken before construction, to bound the time in the copy's name.
    const auto started = std::time(nullptr);

    AlertManager manager(dir.path());
    const auto copies = set_aside_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), damaged) << "the damaged store is kept as it was";
    // alerts.db.corrupt- is 18 characters, so the rest of the name is the time of setting aside in
    // whole seconds, between started and now. The round trip through to_string rules out padding
    // or trailing characters.
    const std::string suffix = copies[0].filename().string().substr(18);
    const long long stamp = std::stoll(suffix);
    EXPECT_GE(stamp, started);
    EXPECT_LE(stamp, std::time(nullptr));
    EXPECT_EQ(std::to_string(stamp), suffix);
    // The journal beside the damaged store is gone from the store's path as well.
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-journal"));

    auto records = logs_.records_of(kLogger);
    // logs_ spans all cases, so records from earlier cases are cut off.
    records.erase(records.begin(), records.begin() + static_cast<long>(warnings_before));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::WARNING);
    // The warning names the damaged path followed by a blank, and the path of its copy.
    EXPECT_NE(records[0].message.find(db.string() + " "), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(copies[0].string()), std::string::npos) << records[0].message;

    manager.emit(alert("after"));
    manager.flush();
    // The fresh store in its place takes new alerts.
    ASSERT_EQ(read_rows(db).size(), 1u);
  }
}

// Damage found by a flush while the agent runs: the store goes aside as at start and the batch
// into a fresh store, so nothing of it is lost.
TEST_F(AlertManagerTest, AStoreDamagedWhileRunningIsReplacedWithTheBatchKept) {
  AlertManager manager(dir_.path());
  manager.emit(alert("before"));
  manager.flush();
  manager.emit(alert("during"));
  // Overwrites the store, which already holds before, with bytes that are not a database.
  std::ofstream(manager.db_path(), std::ios::trunc) << std::string(8192, 'x');
  // The flush does not throw: it sets the store aside and writes the batch to a fresh one.
  EXPECT_NO_THROW(manager.flush());
  ASSERT_EQ(set_aside_copies(dir_.path()).size(), 1u);
  const auto rows = read_rows(manager.db_path());
  ASSERT_EQ(rows.size(), 1u);
  // Only during is in the new store; before stays in the set-aside copy.
  EXPECT_EQ(rows[0].alert_id, "during");
  EXPECT_TRUE(logs_.contains(" is damaged ("));
  EXPECT_EQ(manager.buffered(), 0u);
}

TEST_F(AlertManagerTest, FullBufferDropsTheOldestAndSaysHowMany) {
  // A buffer bounded at three alerts.
  AlertManager manager(dir_.path(), 3);
  break_store(manager.db_path());
  // Five emits into three places: 1 and 2 are dropped, oldest first.
  for (const char* id : {"1", "2", "3", "4", "5"}) manager.emit(alert(id, Severity::LOW));
  EXPECT_EQ(manager.buffered(), 3u);
  EXPECT_THROW(manager.flush(), common::sqlite::Error);
  auto warnings = logs_.records_of(kLogger);
  std::erase_if(warnings,
                [](const auto& r) { return r.message.find("dropped") == std::string::npos; });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, Level::WARNING);
  // One warning, by the time the failing flush has run, reports the count 2.
  EXPECT_NE(warnings[0].message.find("dropped 2 "), std::string::npos) << warnings[0].message;

  mend_store(manager.db_path());
  manager.flush();
  std::vector<std::string> ids;
  for (const auto& row : read_rows(manager.db_path())) ids.push_back(row.alert_id);
  // Once the store is back, the three kept alerts are stored in emission order.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5"}));
}

// Emitters on several threads while flushes fail: every alert is either still buffered or
// counted in a WARNING, and the buffer never outgrows its bound.
TEST_F(AlertManagerTest, NoAlertVanishesUncountedUnderConcurrentFailingFlushes) {
  constexpr std::size_t kBound = 50;
  constexpr int kThreads = 4, kPerThread = 400;
  // Bound 50 while 1600 alerts arrive from four threads, so drops are certain while every flush
  // fails.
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
      // Emitters only add, so a buffer seen non-empty is still non-empty when the flush takes it,
      // and the flush must meet the broken store.
      EXPECT_THROW(manager.flush(), common::sqlite::Error);
    }
    EXPECT_LE(manager.buffered(), kBound);
  }
  for (auto& e : emitters) e.join();
  // Takes what the emitters added after the loop's last pass.
  EXPECT_THROW(manager.flush(), common::sqlite::Error);

  std::size_t dropped = 0;
  for (const auto& r : logs_.records_of(kLogger)) {
    const auto at = r.message.find("dropped ");
    // Each drop warning carries its count right after "dropped "; stoul reads the digits and stops
    // at the next non-digit.
    if (at != std::string::npos) dropped += std::stoul(r.message.substr(at + 8));
  }
  // Every alert is either dropped and counted or still buffered: 4 × 400 = 1600 in all.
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
        // Ids are generated, so every alert is its own row; the count reaches 1000 only if none is
        // lost between concurrent emits and flushes.
        manager.emit(Alert(Severity::INFO, AlertCategory::PROCESS, "t" + std::to_string(t), "d"));
      }
      --running;
    });
  }
  while (running > 0) manager.flush();
  for (auto& e : emitters) e.join();
  // Stores what was emitted after the loop's last flush.
  manager.flush();
  EXPECT_EQ(read_rows(manager.db_path()).size(), std::size_t{kThreads * kPerThread});
}

}  // namespace

namespace durable {

using testing_support::HttpServer;
using testing_support::Reply;

// A forwarder of the test's own (the process's one is never built here), posting to `cloud`, with
// back-off waits that take no time.
std::unique_ptr<endpoint::cloud::CloudForwarder> forwarder_for(const std::string& api_url,
                                                               const std::filesystem::path& queue) {
  endpoint::cloud::ForwarderOptions options;
  // Back-off sleeps return at once, so retries cost no time.
  options.sleep = [](double) {};
  options.http_timeout = std::chrono::seconds(5);
  return std::make_unique<endpoint::cloud::CloudForwarder>(
      endpoint::cloud::ForwarderConfig{
          .api_url = api_url, .device_token = "tok", .device_id = "dev", .offline_db_path = queue},
      options);
}

// An alert raised now, titled by its id.
Alert recent(const std::string& id, Severity severity = Severity::HIGH) {
  // No timestamp, so the alert is dated now, within the queue's age limit. The id doubles as the
  // title, which reaches the cloud as type_name.
  return Alert(severity, AlertCategory::PROCESS, id, "d", "process_monitor", Json::object(),
               std::nullopt, id);
}

std::map<std::string, long long> forwarded_by_id(const std::filesystem::path& db_path) {
  std::map<std::string, long long> out;
  // The forwarded flag per id, for checking which rows were marked.
  for (const auto& row : read_rows(db_path)) out[row.alert_id] = row.forwarded;
  return out;
}

// The titles of the events posted to the cloud, from its `from`-th ingest request on.
std::vector<std::string> titles_received(const HttpServer& cloud, std::size_t from = 0) {
  std::vector<std::string> titles;
  // from skips requests made before a point of interest, such as those the cloud refused.
  const auto requests = cloud.requests("/api/v1/ingest");
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& request = requests[i];
    const Json body = Json::parse(request.body);
    for (const auto& event : body["events"]) {
      // Each event's type_name is the alert's title, so for recent alerts it is the id.
      titles.push_back(event["type_name"]);
    }
  }
  return titles;
}

// The group commit puts emitted alerts on disk before the flush, on a thread of its own and at
// most once a second however many come; the flush then stores only the rest, counts them all and
// forwards each once. A commit that cannot write keeps its alerts for the next try.
TEST_F(AlertManagerTest, CommitStoresAheadOfTheFlushWhichForwardsEachAlertOnce) {
  // Only the submitted count is read, so nothing has to answer at this address.
  auto forwarder = forwarder_for("http://127.0.0.1:9", dir_ / "queue" / "cloud_queue.db");
  {
    AlertManager manager(dir_ / "data");
    manager.set_forwarder(forwarder.get());
    manager.emit(alert("a"));
    manager.emit(alert("b"));
    EXPECT_TRUE(read_rows(manager.db_path()).empty()) << "emit does no database work";
    // commit writes the two emitted alerts and returns how many it wrote.
    EXPECT_EQ(manager.commit(), 2u);
    EXPECT_EQ(read_rows(manager.db_path()).size(), 2u);
    EXPECT_EQ(manager.buffered(), 2u) << "stored, waiting for the flush to forward them";
    EXPECT_EQ(forwarder->stats.events_submitted.load(), 0);
    // Nothing uncommitted is left, so a second commit writes none.
    EXPECT_EQ(manager.commit(), 0u);

    manager.emit(alert("c"));
    break_store(manager.db_path());
    // The failing commit keeps c to be written later.
    EXPECT_THROW(manager.commit(), common::sqlite::Error);
    mend_store(manager.db_path());
    manager.emit(alert("d"));
    // The flush stores c and d in the fresh store, counts all four including a and b, and forwards
    // each of the four once.
    manager.flush();
    std::vector<std::string> ids;
    for (const auto& row : read_rows(manager.db_path())) ids.push_back(row.alert_id);
    // The store was replaced while a and b sat committed in the old one.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(logs_.contains("Flushed 4 alerts to storage"));
    EXPECT_EQ(forwarder->stats.events_submitted.load(), 4);
    EXPECT_EQ(manager.buffered(), 0u);
  }

  AlertManager manager(dir_ / "flood");
  // Starts the background thread that commits buffered alerts without a flush.
  manager.start_group_commit();
  const auto began = std::chrono::steady_clock::now();
  int emitted = 0;
  // Emits for 2.5 seconds, one alert at least 5 ms after the last.
  while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(2500)) {
    manager.emit(alert("flood-" + std::to_string(emitted++)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waits at most 200 × 50 ms for the commit thread to catch up.
  for (int i = 0; i < 200 && read_rows(manager.db_path()).size() < static_cast<size_t>(emitted);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  EXPECT_EQ(read_rows(manager.db_path()).size(), static_cast<size_t>(emitted))
      << "every alert committed without a flush";
  EXPECT_GE(manager.group_commits(), 1u);
  // At most one commit per elapsed whole second, plus one for the partial second.
  EXPECT_LE(manager.group_commits(), static_cast<std::size_t>(seconds) + 1) << emitted;
}

// Stored means delivered: a row is marked once the forwarder has delivered it, queued it offline,
// or filtered it out; what a run stored and never got so far (killed with the events in the
// forwarder's memory) is handed over again by the next run's flush, within the queue's 7 days,
// oldest first, and reaches the cloud.
TEST_F(AlertManagerTest, StoredAlertsReachTheCloudAcrossAKill) {
  HttpServer cloud;
  // Every ingest request is answered 200.
  cloud.script("/api/v1/ingest", {Reply{.status = 200}});
  const auto queue = dir_ / "queue" / "cloud_queue.db";
  const auto data = dir_ / "data";
  {
    auto forwarder = forwarder_for(cloud.url("/"), queue);
    AlertManager manager(data);
    manager.set_forwarder(forwarder.get());
    manager.emit(recent("sent", Severity::HIGH));
    manager.emit(recent("info", Severity::INFO));
    // After the forwarder's flush both rows are marked, including the INFO alert, which is never
    // sent to the cloud.
    manager.flush();
    forwarder->flush();
    EXPECT_EQ(forwarded_by_id(manager.db_path()),
              (std::map<std::string, long long>{{"info", 1}, {"sent", 1}}));

    // Stored, handed to the forwarder, never flushed by it: the process dies here.
    manager.emit(recent("lost-1", Severity::HIGH));
    manager.emit(recent("lost-2", Severity::MEDIUM));
    // Stored and handed to the forwarder, which is destroyed without flushing.
    manager.flush();
  }
  {
    // A row older than the queue's 7 days is not sent again.
    common::sqlite::Connection db(data / "alerts.db");
    // A timestamp of 1.0 seconds is far beyond 7 days old; the omitted columns take their
    // defaults, leaving forwarded at 0.
    db.exec(
        "INSERT INTO alerts (alert_id, timestamp, severity, category, title) "
        "VALUES ('old', 1.0, 'high', 'process', 'old')");
  }
  // Of the first run, only sent ever reached the cloud.
  EXPECT_EQ(titles_received(cloud), (std::vector<std::string>{"sent"}));

  // The next run: the cloud is down at first, so the events go to the offline queue, which counts
  // as safe keeping; the queue is delivered later.
  cloud.script("/api/v1/ingest", {Reply{.status = 503}});
  auto forwarder = forwarder_for(cloud.url("/"), queue);
  AlertManager manager(data);
  manager.set_forwarder(forwarder.get());
  manager.emit(recent("new", Severity::HIGH));
  manager.flush();
  // The two unmarked recent rows are handed over on the first flush; old is not.
  EXPECT_TRUE(logs_.contains("Handing 2 stored alerts of an earlier run to the cloud forwarder"));
  // The two from the earlier run, plus new.
  EXPECT_EQ(forwarder->buffered(), 3u);
  // Delivery fails with 503, so the events go to the offline queue, and that marks their rows.
  forwarder->flush();
  auto marks = forwarded_by_id(manager.db_path());
  EXPECT_EQ(marks["lost-1"], 1);
  EXPECT_EQ(marks["lost-2"], 1);
  EXPECT_EQ(marks["new"], 1);
  EXPECT_EQ(marks["old"], 0);
  manager.flush();
  EXPECT_EQ(forwarder->buffered(), 0u) << "handed over once per run";

  // What the cloud answered 503 it did not take; the queue goes once it is well again.
  const auto refused = cloud.requests("/api/v1/ingest").size();
  cloud.script("/api/v1/ingest", {Reply{.status = 200}});
  forwarder->flush();
  const auto titles = titles_received(cloud, refused);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "lost-1"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "lost-2"), 1);
  // old was never handed over, so it never reaches the cloud.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "old"), 0);
  EXPECT_LT(std::find(titles.begin(), titles.end(), "lost-2"),
            std::find(titles.begin(), titles.end(), "new"))
      << "the earlier run's alerts go first";
}

}  // namespace durable
