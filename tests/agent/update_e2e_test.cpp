// Self-update as a new user meets it: an agent started from a copy of its binary, against a
// loopback HTTPS cloud offering a newer, minisign-signed executable (a small script). The
// start-up check installs it and the agent runs on; the update task (a short period in this
// build) then restarts into it in place, with the same arguments and process ID, after putting
// every alert on disk. The same offer with a bad signature changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/update.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::read_file;
using testing_support::Reply;
using testing_support::write_file;

constexpr const char* kScript =
    "#!/bin/sh\n"
    "out=\"$HOME/restarted.txt\"\n"
    "printf 'pid=%s\\nargs=%s\\n' \"$$\" \"$*\" > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n"
    "exec sleep 120\n";

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_word(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> stored_titles(const fs::path& db_path) {
  std::vector<std::string> titles;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title FROM alerts ORDER BY rowid", -1, &q, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(q) == SQLITE_ROW) {
        auto* v = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        titles.emplace_back(v ? v : "");
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return titles;
}

// The events waiting in the offline queue, as their JSON text.
std::string queued_events(const fs::path& db_path) {
  std::string text;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM cloud_queue", -1, &q, nullptr) == SQLITE_OK) {
      while (sqlite3_step(q) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
          auto* v = reinterpret_cast<const char*>(sqlite3_column_text(q, c));
          if (v) text += v;
        }
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return text;
}

class SelfUpdateRun : public ::testing::Test {
 protected:
  SelfUpdateRun() {
    fs::create_directories(home / "Documents");
    fs::create_directories(tree / "bin");
    testing_support::copy_executable(HALVEX_UPDATE_AGENT_BINARY, executable());
    original_ = read_file(executable());
    write_file(tree / "release.sh", kScript);
    for (const char* name : {"release", "other"}) {
      const fs::path base = tree / name;
      EXPECT_EQ(run_shell("minisign -G -W -p " + shell_word(base.string() + ".pub") + " -s " +
                          shell_word(base.string() + ".key") + " >/dev/null 2>&1"),
                0)
          << "minisign is needed (./dev installs it)";
    }
    // The release key comes from the agent's settings file, as a user would configure it.
    const std::string pub = read_file(tree / "release.pub");
    write_file(home / ".halvexcybersecurity/.env",
               "HALVEX_UPDATE_PUBLIC_KEY=" + pub.substr(pub.find('\n') + 1));
    server.script("/agent.bin", {{.body = kScript}});
    server.script("/api/v1/ingest", {{.body = "{}"}});
    server.script("/api/v1/endpoints/heartbeat", {{.body = "{}"}});
  }

  fs::path executable() const { return tree / "bin" / "halvexcybersecurity"; }
  fs::path history() const { return home / ".halvexcybersecurity/updates/update_history.json"; }

  std::string signature(const char* key, const char* file = "release.sh") const {
    const fs::path sig = tree / (std::string(file) + ".minisig");
    fs::remove(sig);
    EXPECT_EQ(run_shell("minisign -S -s " + shell_word(tree / (std::string(key) + ".key")) +
                        " -m " + shell_word(tree / file) + " -x " + shell_word(sig) +
                        " -t 'halvexcybersecurity 9.9.9' >/dev/null 2>&1"),
              0);
    return read_file(sig);
  }
  std::string offer(const std::string& signature_text, const char* file = "release.sh") const {
    return nlohmann::ordered_json({{"latest_version", "9.9.9"},
                                   {"download_url", server.url("/agent.bin")},
                                   {"checksum_sha256", agent::sha256_file(tree / file)},
                                   {"signature", signature_text}})
        .dump();
  }
  fs::path download_file() const { return home / ".halvexcybersecurity/updates/agent_9.9.9.new"; }

  AgentProcess::Options agent_options() const {
    AgentProcess::Options options;
    options.home = home.path();
    options.binary = executable();
    options.args = {"--no-tray"};
    options.env = {{"HALVEX_API_URL", server.url("/")},
                   {"HALVEX_DEVICE_TOKEN", "device-token-e2e"},
                   {"SSL_CERT_FILE", ca.pem_path().string()},
                   {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home.path())},
                   {"PATH", testing_support::quiet_network_path(home.path()) + ":/usr/bin:/bin"}};
    return options;
  }

  testing_support::TempDir home{"halvex-update-home"};
  testing_support::TempDir tree{"halvex-update-tree"};
  testing_support::TestCertificateAuthority ca;
  testing_support::HttpServer server{ca};
  std::string original_;
};

TEST_F(SelfUpdateRun, InstallsAtStartUpThenRestartsInPlaceWithNothingLost) {
  const std::string good = signature("release");
  // The start-up check is offered the update; the update task sees none until the test has
  // raised its alert.
  server.script("/api/v1/agent/version",
                {{.body = offer(good)}, {.body = R"({"latest_version": "1.0.2"})"}});

  AgentProcess agent(agent_options());
  ASSERT_TRUE(agent.wait_for("Update applied: v1.0.2 -> v9.9.9. Restart required."))
      << agent.output();
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", std::chrono::seconds(60))) << agent.output();
  EXPECT_NE(agent.output().find("Signature verified: key "), std::string::npos);

  // Replaced in place, the old program kept beside it, the installation recorded.
  EXPECT_EQ(read_file(executable()), kScript);
  struct stat st {};
  ASSERT_EQ(::stat(executable().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(read_file(tree / "bin/halvexcybersecurity.bak") == original_)
      << "the backup is the binary that was started";
  const auto records = nlohmann::ordered_json::parse(read_file(history()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["from_version"], "1.0.2");
  EXPECT_EQ(records[0]["to_version"], "9.9.9");

  // An alert held in memory (the next periodic flush is a minute away) ...
  const fs::path canary = home / "Documents/.halvex_security_canary";
  ASSERT_TRUE(agent.wait_for("Canary deployed: " + canary.string())) << agent.output();
  // A rewrite of its content (a touch of its times alone is not a change: a restore does that).
  ASSERT_TRUE(static_cast<bool>(std::ofstream(canary, std::ios::app) << "encrypted")) << canary;
  ASSERT_TRUE(agent.wait_for("RANSOMWARE: Canary file modified")) << agent.output();

  // ... then the update task meets the installed offer and restarts into it.
  server.script("/api/v1/agent/version", {{.body = offer(good)}});
  ASSERT_TRUE(agent.wait_for("Restarting agent...", std::chrono::seconds(60))) << agent.output();
  const fs::path marker = home / "restarted.txt";
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(marker)) << agent.output();
  EXPECT_EQ(read_file(marker), "pid=" + std::to_string(agent.pid()) + "\nargs=--no-tray\n")
      << "the same process, with the same arguments";
  const std::string out = agent.output();
  EXPECT_NE(out.find("Update v9.9.9 is already installed. Restart required."), std::string::npos);
  EXPECT_NE(out.find("Update applied — restarting agent"), std::string::npos);
  EXPECT_EQ(out.find("Agent stopped"), std::string::npos) << "a restart, not a stop";

  // The new program inherited no descriptor of the agent's: watchers, sockets, stores, logs.
  std::vector<std::string> inherited;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // The shell's own descriptor of the script it runs is the only other one allowed.
    if (target != executable()) inherited.push_back(std::to_string(fd) + " -> " + target.string());
  }
  EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);

  // Every alert emitted before the restart is on disk.
  const auto titles = stored_titles(home / ".halvexcybersecurity/endpoint/data/alerts.db");
  const bool stored =
      std::find(titles.begin(), titles.end(), "RANSOMWARE: Canary file modified") != titles.end();
  const bool queued = queued_events(home / ".halvexcybersecurity/endpoint/data/cloud_queue.db")
                          .find("Canary file modified") != std::string::npos;
  EXPECT_TRUE(stored || queued) << ::testing::PrintToString(titles);
  EXPECT_TRUE(stored) << "the alert manager flushes into alerts.db before the exec";
}

TEST_F(SelfUpdateRun, AnOfferWithABadSignatureChangesNothing) {
  server.script("/api/v1/agent/version", {{.body = offer(signature("other"))}});
  AgentProcess agent(agent_options());
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", std::chrono::seconds(60))) << agent.output();
  // The start-up check runs beside the monitors, so its verdict may come after the ready line.
  EXPECT_TRUE(agent.wait_for("Update v9.9.9 refused: signature made with key ",
                             std::chrono::seconds(60)))
      << agent.output();
  EXPECT_TRUE(server.requests("/agent.bin").empty());
  EXPECT_TRUE(read_file(executable()) == original_);
  EXPECT_FALSE(fs::exists(tree / "bin/halvexcybersecurity.bak"));
  EXPECT_FALSE(fs::exists(history()));

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// SIGTERM while the update task downloads from a peer that has stopped sending: the download is
// abandoned with the rest of the run, its partial file removed, and the process ends at once.
TEST_F(SelfUpdateRun, SigtermDuringADownloadEndsTheProcessAndRemovesThePartialFile) {
  server.script("/api/v1/agent/version", {{.body = R"({"latest_version": "1.0.2"})"},
                                          {.body = offer(signature("release"))}});
  server.script("/agent.bin",
                {{.body = kScript, .stall_after = 8, .stall = std::chrono::seconds(300)}});
  AgentProcess agent(agent_options());
  ASSERT_TRUE(agent.wait_for("Update available: v1.0.2 -> v9.9.9, downloading...",
                             std::chrono::seconds(60)))
      << agent.output();
  for (int i = 0; i < 200 && !fs::exists(download_file()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(download_file())) << agent.output();

  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(std::chrono::seconds(30)), 0) << agent.output();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(fs::exists(download_file()));
  EXPECT_TRUE(read_file(executable()) == original_);
  const std::string out = agent.output();
  EXPECT_NE(out.find("Update download of v9.9.9 abandoned: the agent is stopping"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("halvex.unified: Agent stopped"), out.rfind("halvex.unified: Agent stopped"))
      << "one stop";
}

// A verified release that the system cannot run (checksum and signature good, but no program):
// the restart puts the backup back, says so once, and the previous program runs on in the same
// process; it does not install that release again.
TEST_F(SelfUpdateRun, AReleaseThatCannotRunIsRolledBackAndTheAgentRunsOn) {
  write_file(tree / "broken.bin", "this is no program at all\n");
  server.script("/agent.bin", {{.body = read_file(tree / "broken.bin")}});
  server.script("/api/v1/agent/version",
                {{.body = offer(signature("release", "broken.bin"), "broken.bin")}});
  AgentProcess agent(agent_options());
  ASSERT_TRUE(agent.wait_for("Update applied: v1.0.2 -> v9.9.9. Restart required."))
      << agent.output();
  ASSERT_TRUE(agent.wait_for("The new program cannot be run", std::chrono::seconds(60)))
      << agent.output();
  // The previous program starts again in the same process and refuses the same release.
  const std::string ready = "Press Ctrl+C to stop.";
  bool twice = false;
  for (int i = 0; i < 600 && !twice; ++i) {
    const std::string out = agent.output();
    twice = out.find(ready) != out.rfind(ready);
    if (!twice) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(twice) << agent.output();
  EXPECT_TRUE(read_file(executable()) == original_) << "the backup is back in place";
  std::this_thread::sleep_for(std::chrono::seconds(3));  // an update check or more
  const std::string out = agent.output();
  const std::string rolled_back = "halvex.unified: The new program cannot be run";
  EXPECT_EQ(out.find(rolled_back), out.rfind(rolled_back)) << out;
  EXPECT_EQ(server.requests("/agent.bin").size(), 1u);
  EXPECT_TRUE(read_file(executable()) == original_);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// Under a file-size limit (`ulimit -f`) the download's write fails and the check with it; the
// signal the system sends for it does not end the agent.
TEST_F(SelfUpdateRun, AFileSizeLimitFailsTheDownloadNotTheAgent) {
  const std::string big(2 * 1024 * 1024, 'x');
  write_file(tree / "big.bin", big);
  server.script("/agent.bin", {{.body = big}});
  server.script("/api/v1/agent/version",
                {{.body = offer(signature("release", "big.bin"), "big.bin")},
                 {.body = R"({"latest_version": "1.0.2"})"}});
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::optional<AgentProcess> agent;
  agent.emplace(agent_options());  // inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_TRUE(
      agent->wait_for("Update download/apply failed: cannot write", std::chrono::seconds(60)))
      << agent->output();
  ASSERT_TRUE(agent->wait_for("Press Ctrl+C to stop.", std::chrono::seconds(60)))
      << agent->output();
  EXPECT_FALSE(fs::exists(download_file()));
  EXPECT_TRUE(read_file(executable()) == original_);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0) << agent->output();
}

}  // namespace
