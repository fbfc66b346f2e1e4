// The privacy permission monitor on real SQLite files written by the test with the `access`
// table of a TCC database.
#include "endpoint/monitor/tcc_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/sqlite.h"
#include "endpoint/logging_config.h"
#include "tests/endpoint/monitor_fixture.h"
#include "tests/support/recorded_log.h"

namespace {

using endpoint::monitor::TCCMonitor;
using monitor_test::AlertStore;
using monitor_test::StoredAlert;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One row to insert into `access`; the tests use auth_value 2 for a grant and 0 for no grant. Rows
// that differ only in client_type are separate rows under the table's primary key, but the monitor
// counts them as one permission.
struct Row {
  std::string service;
  std::string client;
  int auth_value;
  int client_type = 0;
};

// A TCC database with the columns of the system's `access` table.
void write_tcc(const fs::path& path, const std::vector<Row>& rows) {
  // Removing the old file first makes `rows` the whole content of the database, so a second call
  // replaces the first call's rows instead of adding to them.
  fs::create_directories(path.parent_path());
  fs::remove(path);
  common::sqlite::Connection db(path);
  // The primary key includes client_type and indirect_object_identifier, so two rows with the same
  // service and client can coexist when client_type differs; the tests build their "copies" this
  // way.
  db.exec(
      "CREATE TABLE access (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT "
      "NULL, auth_value INTEGER NOT NULL, auth_reason INTEGER NOT NULL, auth_version INTEGER NOT "
      "NULL, csreq BLOB, policy_id INTEGER, indirect_object_identifier_type INTEGER, "
      "indirect_object_identifier TEXT NOT NULL DEFAULT 'UNUSED', indirect_object_code_identity "
      "BLOB, flags INTEGER, last_modified INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS "
      "INTEGER)), PRIMARY KEY (service, client, client_type, indirect_object_identifier))");
  // auth_reason and auth_version are NOT NULL without a default, so each row gets fixed values;
  // last_modified and indirect_object_identifier take their column defaults.
  auto insert = db.prepare(
      "INSERT INTO access (service, client, client_type, auth_value, auth_reason, auth_version) "
      "VALUES (?, ?, ?, ?, 4, 1)");
  for (const Row& row : rows) {
    insert.bind(1, row.service)
        .bind(2, row.client)
        .bind(3, row.client_type)
        .bind(4, row.auth_value);
    (void)insert.step();
    // reset lets the same prepared statement be bound and stepped again for the next row.
    insert.reset();
  }
}

// Severity and title joined into one string, so a case can check both, in emission order, with a
// single vector comparison.
std::vector<std::string> titles(const std::vector<StoredAlert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.severity + " " + a.title);
  return out;
}

// Both database paths sit under one temporary directory and share the file name TCC.db, so log
// lines tell them apart only by their order.
class TCCMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint::setup_logging(); }

  TempDir dir_{"halvex-tcc"};
  fs::path system_db_ = dir_ / "Library/Application Support/com.apple.TCC/TCC.db";
  fs::path user_db_ = dir_ / "home/Library/Application Support/com.apple.TCC/TCC.db";
  AlertStore store_;
};

TEST(TCCNames, ShortServiceNameAndUri) {
  EXPECT_EQ(endpoint::monitor::short_service_name("kTCCServiceCamera"), "Camera");
  EXPECT_EQ(endpoint::monitor::short_service_name("kTCCServiceSystemPolicyAllFiles"),
            "SystemPolicyAllFiles");
  EXPECT_EQ(endpoint::monitor::short_service_name("com.example.custom"), "com.example.custom");
  EXPECT_EQ(common::sqlite::read_only_uri("/Library/Application Support/com.apple.TCC/TCC.db").text,
            "file:/Library/Application%20Support/com.apple.TCC/TCC.db?mode=ro");
  // Nothing in a path can add a parameter, end the path early or become an authority.
  EXPECT_EQ(common::sqlite::read_only_uri("/tmp/x?mode=rwc#y%41").text,
            "file:/tmp/x%3Fmode%3Drwc%23y%2541?mode=ro");
  EXPECT_EQ(common::sqlite::read_only_uri("//evil/TCC.db").text, "file:////evil/TCC.db?mode=ro");
}

// Three user rows collapse to two permissions, because the last two differ only in client_type;
// the missing third path adds no message and no alert.
TEST_F(TCCMonitorTest, FirstReadSetsTheBaselineOfEachDatabase) {
  write_tcc(system_db_, {{"kTCCServiceSystemPolicyAllFiles", "com.apple.Terminal", 2}});
  write_tcc(user_db_, {{"kTCCServiceCamera", "us.zoom.xos", 2},
                       {"kTCCServiceMicrophone", "us.zoom.xos", 2},
                       // Rows that differ only in other columns are one permission.
                       {"kTCCServiceMicrophone", "us.zoom.xos", 2, 1}});
  testing_support::RecordedLog log;
  // The order of the paths sets the log order: the system database's line comes first.
  TCCMonitor monitor(store_.manager(), {system_db_, user_db_, dir_ / "absent/TCC.db"});
  monitor.check();
  EXPECT_EQ(log.messages("endpoint.monitor.tcc"),
            (std::vector<std::string>{"TCC baseline set: 1 permissions from TCC.db",
                                      "TCC baseline set: 2 permissions from TCC.db"}));
  EXPECT_TRUE(store_.take().empty());
  monitor.check();
  EXPECT_TRUE(store_.take().empty());
}

TEST_F(TCCMonitorTest, ChangesAgainstTheBaseline) {
  const Row camera_off{"kTCCServiceCamera", "us.zoom.xos", 0};
  const Row camera_on{"kTCCServiceCamera", "us.zoom.xos", 2};
  const Row contacts_on{"kTCCServiceAddressBook", "com.example.crm", 2};
  const Row contacts_off{"kTCCServiceAddressBook", "com.example.crm", 0};
  struct Case {
    std::string name;
    std::vector<Row> before, after;
    std::vector<std::string> alerts;  // severity and title, in emission order
  };
  // A grant is high for Camera or Accessibility and medium for AddressBook; losing a Camera grant,
  // by switching or deleting, gives a medium removal, while switching AddressBook off gives
  // nothing.
  const std::vector<Case> cases = {
      {"new camera grant",
       {},
       {camera_on},
       {"high New TCC permission: Camera granted to us.zoom.xos"}},
      {"new grant outside the high-risk set",
       {},
       {contacts_on},
       {"medium New TCC permission: AddressBook granted to com.example.crm"}},
      {"new row that is not a grant", {}, {camera_off}, {}},
      {"high-risk switched on",
       {camera_off},
       {camera_on},
       {"high New TCC permission: Camera granted to us.zoom.xos",
        "medium TCC permission removed: Camera for us.zoom.xos"}},
      {"high-risk switched off",
       {camera_on},
       {camera_off},
       {"medium TCC permission removed: Camera for us.zoom.xos"}},
      {"high-risk row deleted",
       {camera_on},
       {},
       {"medium TCC permission removed: Camera for us.zoom.xos"}},
      {"other service switched off", {contacts_on}, {contacts_off}, {}},
      {"a copy differing in other columns",
       {camera_on},
       {camera_on, {"kTCCServiceCamera", "us.zoom.xos", 2, 1}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_tcc(user_db_, c.before);
    // A fresh monitor per case makes its first check take `before` as the baseline, empty where
    // `before` is empty.
    TCCMonitor monitor(store_.manager(), {user_db_});
    monitor.check();
    // write_tcc deletes and rewrites the file, so `after` replaces `before` entirely.
    write_tcc(user_db_, c.after);
    monitor.check();
    const auto alerts = store_.take();
    EXPECT_EQ(titles(alerts), c.alerts);
    for (const auto& a : alerts) {
      EXPECT_EQ(a.category, "system");
      EXPECT_EQ(a.source, "tcc_monitor");
      // Grant alerts carry the full details including db_path; removal alerts carry only client
      // and service with a fixed description.
      if (a.title.starts_with("New")) {
        EXPECT_EQ(a.description, a.details["client"].get<std::string>() + " was granted " +
                                     a.details["service_friendly"].get<std::string>() + " access");
        EXPECT_EQ(a.details, (Json{{"client", a.details["client"]},
                                   {"service", a.details["service"]},
                                   {"service_friendly", a.details["service_friendly"]},
                                   {"auth_value", 2},
                                   {"db_path", user_db_.string()}}));
      } else {
        EXPECT_EQ(a.description, "Permission was revoked or TCC database was modified directly");
        EXPECT_EQ(a.details, (Json{{"client", "us.zoom.xos"}, {"service", "kTCCServiceCamera"}}));
      }
    }
    // Reported once: the baseline now holds the new state.
    monitor.check();
    EXPECT_TRUE(store_.take().empty());
  }
}

// A file that is not SQLite is skipped with a DEBUG message and sets no baseline, so the first
// readable content later becomes the baseline without alerts.
TEST_F(TCCMonitorTest, UnreadableDatabaseKeepsItsState) {
  testing_support::RecordedLog log;
  testing_support::write_file(user_db_, "not a database, as a file under copy might look");
  TCCMonitor monitor(store_.manager(), {user_db_});
  monitor.check();
  const std::string skipped =
      "Cannot read TCC.db at " + user_db_.string() + " (need Full Disk Access?)";
  EXPECT_TRUE(log.has("endpoint.monitor.tcc", "DEBUG", skipped));

  // Readable at last (Full Disk Access granted): its content becomes the baseline, no alerts.
  write_tcc(user_db_, {{"kTCCServiceScreenCapture", "com.example.rec", 2}});
  monitor.check();
  EXPECT_TRUE(store_.take().empty());

  // Unreadable again (here: no `access` table); the grant made meanwhile shows at the next read.
  fs::remove(user_db_);
  {
    common::sqlite::Connection db(user_db_);
    db.exec("CREATE TABLE other (x)");
  }
  // Cleared so that has() below can only match the message logged by the next check.
  log.clear();
  monitor.check();
  EXPECT_TRUE(log.has("endpoint.monitor.tcc", "DEBUG", skipped));
  // The baseline from the earlier readable check still holds ScreenCapture, so only the
  // Accessibility grant is new when the file is readable again.
  write_tcc(user_db_, {{"kTCCServiceScreenCapture", "com.example.rec", 2},
                       {"kTCCServiceAccessibility", "com.example.helper", 2}});
  monitor.check();
  EXPECT_EQ(titles(store_.take()),
            (std::vector<std::string>{
                "high New TCC permission: Accessibility granted to com.example.helper"}));
}

// The directory name holds '?', '=', '#', "%20" and spaces; read_tcc must open exactly this file
// and leave its bytes and modification time unchanged.
TEST_F(TCCMonitorTest, ReadsThroughAPathThatLooksLikeUriSyntaxAndNeverWrites) {
  const fs::path odd = dir_ / "x?mode=rwc#frag%20 -dir" / "TCC.db";
  write_tcc(odd, {{"kTCCServiceCamera", "us.zoom.xos", 2}});
  const std::string bytes = testing_support::read_file(odd);
  const auto modified = fs::last_write_time(odd);
  EXPECT_EQ(TCCMonitor::read_tcc(odd).size(), 1u);
  EXPECT_EQ(testing_support::read_file(odd), bytes);
  EXPECT_EQ(fs::last_write_time(odd), modified);
  std::vector<std::string> names;
  // Listing the directory shows whether any other file was created beside the database while it
  // was read.
  for (const auto& e : fs::directory_iterator(odd.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"TCC.db"});
  // The prefix without encoding would name another file: it must not be created.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

}  // namespace
