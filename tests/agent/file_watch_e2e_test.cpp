// The file integrity monitor and the canaries in a real dry run of the agent, as a new user tries
// them: a canary touched and a script dropped into an extra watched directory alert at once, and
// after Ctrl+C the alerts are in the alert store with their digests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;

struct Row {
  std::string title, source, details;
};

std::vector<Row> stored_rows(const fs::path& db_path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title, source, details FROM alerts ORDER BY rowid", -1, &q,
                           nullptr) == SQLITE_OK) {
      auto text = [&](int c) {
        auto* v = reinterpret_cast<const char*>(sqlite3_column_text(q, c));
        return v ? std::string(v) : std::string();
      };
      while (sqlite3_step(q) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2)});
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return rows;
}

TEST(FileWatchRun, CanaryAndWatchedDirectoryAlertAndAreStoredAtStop) {
  testing_support::TempDir home;
  testing_support::TempDir extra;
  fs::create_directory(home / "Documents");
  fs::create_directory(home / "Downloads");

  AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run", "--no-tray"};
  options.env = {{"HALVEX_FIM_WATCH_PATHS", " " + extra.path().string() + " ,"}};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  const std::string out = agent.output();
  const std::string canary = (home / "Documents/.halvex_security_canary").string();
  EXPECT_NE(out.find("Canary deployed: " + canary), std::string::npos) << out;
  EXPECT_NE(out.find("Ransomware monitor active: 2 canaries deployed"), std::string::npos);
  EXPECT_NE(out.find("Watching: " + extra.path().string()), std::string::npos);
  EXPECT_NE(out.find("File integrity monitoring started (sha256 hashing)"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "Pictures")) << "folders are never created";

  ASSERT_EQ(::utimensat(AT_FDCWD, canary.c_str(), nullptr, 0), 0);
  testing_support::write_file(extra / "dropped.sh", "#!/bin/sh\necho hi\n");
  ASSERT_TRUE(agent.wait_for("RANSOMWARE: Canary file modified")) << agent.output();
  ASSERT_TRUE(agent.wait_for("File created: dropped.sh")) << agent.output();

  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  EXPECT_NE(agent.output().find("File integrity monitoring stopped"), std::string::npos);

  auto rows = stored_rows(home / ".halvexcybersecurity/endpoint/data/alerts.db");
  bool canary_stored = false, script_stored = false;
  for (const auto& row : rows) {
    if (row.title == "RANSOMWARE: Canary file modified") canary_stored = true;
    if (row.title == "File created: dropped.sh") {
      script_stored = true;
      EXPECT_EQ(row.source, "file_integrity");
      // The digest of the content if the write came first, of the empty file otherwise.
      EXPECT_NE(row.details.find("\"hash\": \""), std::string::npos) << row.details;
      EXPECT_EQ(row.details.find("\"hash\": \"\""), std::string::npos) << row.details;
      EXPECT_NE(row.details.find("\"hash_algo\": \"sha256\""), std::string::npos);
    }
  }
  EXPECT_TRUE(canary_stored);
  EXPECT_TRUE(script_stored);
}

}  // namespace
