// The file integrity monitor and the canaries in a real dry run of the agent, as a new user tries
// them: a canary touched, a canary edited with sed -i, a script dropped and one moved into an
// extra watched directory alert at once, a script moved out alerts at its window's end, and after
// Ctrl+C the alerts are in the alert store with the digests sha256sum gives. A canary folder the
// agent cannot write costs that canary only: the process monitor still raises its alerts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;

struct Row {
  std::string title, source, details;
};

std::string sha256sum(const fs::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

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
  testing_support::TempDir outside;
  fs::create_directory(home / "Documents");
  fs::create_directory(home / "Downloads");

  AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run", "--no-tray"};
  options.env = {{"HALVEX_FIM_WATCH_PATHS", " " + extra.path().string() + " ,"},
                 {"PATH", testing_support::quiet_network_path(home.path())}};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  const std::string out = agent.output();
  const std::string canary = (home / "Documents/.halvex_security_canary").string();
  EXPECT_NE(out.find("Canary deployed: " + canary), std::string::npos) << out;
  EXPECT_NE(out.find("Ransomware monitor active: 2 canaries deployed"), std::string::npos);
  EXPECT_NE(out.find("Watching: " + extra.path().string()), std::string::npos);
  EXPECT_NE(out.find("File integrity monitoring started (sha256 hashing)"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "Pictures")) << "folders are never created";

  // A rewrite of its content (a touch of its times alone is not a change: a restore does that).
  ASSERT_TRUE(static_cast<bool>(std::ofstream(canary, std::ios::app) << "encrypted")) << canary;
  testing_support::write_file(extra / "dropped.sh", "#!/bin/sh\necho hi\n");
  ASSERT_TRUE(agent.wait_for(canary + " was modified")) << agent.output();
  ASSERT_TRUE(agent.wait_for("File created: dropped.sh")) << agent.output();

  const std::string edited = (home / "Downloads/.halvex_security_canary").string();
  sh("sed -i 's/ransomware/encrypted/' '" + edited + "'");
  ASSERT_TRUE(agent.wait_for(edited + " was modified")) << agent.output();

  testing_support::write_file(outside / "moved.sh", "#!/bin/sh\necho moved\n");
  testing_support::write_file(outside / "leaving.sh", "#!/bin/sh\necho leaving\n");
  sh("mv '" + (outside / "moved.sh").string() + "' '" + (extra / "moved.sh").string() + "'");
  ASSERT_TRUE(agent.wait_for("File created: moved.sh")) << agent.output();
  sh("mv '" + (outside / "leaving.sh").string() + "' '" + (extra / "leaving.sh").string() + "'");
  ASSERT_TRUE(agent.wait_for("File created: leaving.sh")) << agent.output();
  sh("mv '" + (extra / "leaving.sh").string() + "' '" + (outside / "left.sh").string() + "'");
  ASSERT_TRUE(agent.wait_for("File deleted: leaving.sh")) << agent.output();

  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  EXPECT_NE(agent.output().find("File integrity monitoring stopped"), std::string::npos);

  auto rows = stored_rows(home / ".halvexcybersecurity/endpoint/data/alerts.db");
  int canaries_stored = 0, scripts_stored = 0;
  for (const auto& row : rows) {
    if (row.title == "RANSOMWARE: Canary file modified") ++canaries_stored;
    for (auto [title, file] : {std::pair{"File created: dropped.sh", extra / "dropped.sh"},
                               std::pair{"File created: moved.sh", extra / "moved.sh"}}) {
      if (row.title != title) continue;
      ++scripts_stored;
      EXPECT_EQ(row.source, "file_integrity");
      EXPECT_NE(row.details.find("\"hash\": \"" + sha256sum(file) + "\""), std::string::npos)
          << row.details;
      EXPECT_NE(row.details.find("\"hash_algo\": \"sha256\""), std::string::npos);
    }
  }
  EXPECT_EQ(canaries_stored, 2);
  EXPECT_EQ(scripts_stored, 2);
}

// Documents is made read-only by a bind mount in a mount namespace of the agent's own (root
// writes through permission bits, not through a read-only mount): its canary is skipped with a
// WARNING, the other canary is watched, and the process monitor raises its alert.
TEST(FileWatchRun, ACanaryFolderTheAgentCannotWriteCostsOnlyItsCanary) {
  const bool root = ::geteuid() == 0;
  const std::string unshare = root ? "unshare -m" : "unshare -r -m";
  if (std::system((unshare + " --propagation private /bin/true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no mount namespace of our own here";
  }
  testing_support::TempDir home("halvex-home");
  testing_support::TempDir programs;
  fs::create_directory(home / "Documents");
  fs::create_directory(home / "Downloads");
  auto miner = testing_support::copy_executable("/bin/sleep", programs / "xmrig");
  auto child = testing_support::ChildProcess::exec(miner, {"xmrig", "300"});

  AgentProcess::Options options;
  options.home = home.path();
  options.binary = "/usr/bin/unshare";
  // unshare and sh replace themselves with the agent: the child's PID is the agent's.
  options.args = {root ? "-m" : "-rm",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "/usr/bin/mount --bind -o ro \"$1\" \"$1\" && shift && exec \"$@\"",
                  "sh",
                  (home / "Documents").string(),
                  HALVEX_AGENT_BINARY,
                  "--dry-run",
                  "--no-tray"};
  options.env = {{"HALVEX_MONITOR_INTERVAL", "1"},
                 {"PATH", testing_support::quiet_network_path(home.path())}};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  const std::string out = agent.output();
  EXPECT_NE(out.find("Cannot deploy canary in " + (home / "Documents").string() +
                     ": Read-only file system"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Ransomware monitor active: 1 canaries deployed"), std::string::npos) << out;
  EXPECT_NE(out.find("Endpoint monitoring enabled"), std::string::npos) << out;
  EXPECT_EQ(out.find("Endpoint monitoring failed to start"), std::string::npos) << out;
  EXPECT_TRUE(agent.wait_for("Suspicious process detected: xmrig")) << agent.output();

  const std::string canary = (home / "Downloads/.halvex_security_canary").string();
  sh("sed -i 's/ransomware/encrypted/' '" + canary + "'");
  EXPECT_TRUE(agent.wait_for(canary + " was modified")) << agent.output();
  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
}

}  // namespace
