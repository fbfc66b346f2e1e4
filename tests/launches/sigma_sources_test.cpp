// The Sigma rules judge more than process starts: the connections the connection monitor sees
// (a real shell holding a loopback connection of its own, caught by one of the agent's rules) and
// the files the file integrity monitor sees (a user's file_event rule on a real watched folder).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "endpoint/logging_config.h"
#include "endpoint/monitor/file_integrity.h"
#include "endpoint/monitor/network_monitor.h"
#include "endpoint/monitor/sigma_alerts.h"
#include "tests/endpoint/monitor_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"

namespace {

using namespace std::chrono_literals;
using endpoint::monitor::SigmaAlerts;
using monitor_test::AlertStore;
using monitor_test::StoredAlert;
using monitor_test::with;
using testing_support::ChildProcess;
namespace fs = std::filesystem;

class SigmaSources : public ::testing::Test {
 protected:
  SigmaSources() { fs::create_directories(rules_dir_); }

  std::unique_ptr<SigmaAlerts> load_rules() {
    return std::make_unique<SigmaAlerts>(
        store_.manager(), endpoint::get_monitor_logger("launches"),
        SigmaAlerts::Options{.builtin_rules = true, .rules_dir = rules_dir_});
  }

  // Calls `step` and collects alerts until one has `title`, for up to 10 s.
  std::vector<StoredAlert> until_title(const std::string& title,
                                       const std::function<void()>& step) {
    std::vector<StoredAlert> all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      step();
      for (auto& alert : store_.take()) all.push_back(std::move(alert));
      for (const auto& alert : all) {
        if (alert.title == title) return all;
      }
      std::this_thread::sleep_for(50ms);
    }
    return all;
  }

  testing_support::TempDir dir_{"halvex-sigma-sources"};
  const fs::path rules_dir_ = dir_ / "rules";
  AlertStore store_;
};

TEST_F(SigmaSources, AShellHoldingItsOwnConnectionIsCaughtAtTheConnectionScan) {
  auto listener = testing_support::listen_on("127.84.9.1", 0);
  const std::string port = std::to_string(listener.local_port());
  auto rules = load_rules();
  endpoint::monitor::ProcessSnapshots snapshots;
  endpoint::monitor::NetworkMonitor monitor(store_.manager(), snapshots);
  monitor.set_rules(rules.get());

  // The shell waits in a builtin, so that no child of its holds the connection too.
  auto shell = ChildProcess::exec(
      "/bin/bash", {"bash", "-c", "exec 3<>/dev/tcp/127.84.9.1/" + port + "; read -t 20 -u 3; true"});
  const std::string title = "Sigma: Shell holds a connection of its own";
  auto alerts = until_title(title, [&] {
    snapshots.invalidate();
    monitor.scan();
  });
  auto caught = with(alerts, "rule_file", std::string("shell_connects_out.yml"));
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].title, title);
  EXPECT_EQ(caught[0].severity, "high");
  EXPECT_EQ(caught[0].category, "network");
  EXPECT_EQ(caught[0].source, "sigma");
  EXPECT_EQ(caught[0].details["pid"], shell.pid());
  EXPECT_EQ(caught[0].details["remote_ip"], "127.84.9.1");
  EXPECT_EQ(caught[0].details["remote_port"], listener.local_port());
  EXPECT_TRUE(caught[0].details["image"].get<std::string>().ends_with("/bash"));

  // Once per rule and process, however many scans see it.
  snapshots.invalidate();
  monitor.scan();
  EXPECT_TRUE(with(store_.take(), "rule_file", std::string("shell_connects_out.yml")).empty());
}

TEST_F(SigmaSources, AUsersFileRuleJudgesTheWatchedFolders) {
  std::ofstream(rules_dir_ / "dropped.yml")
      << "title: Script dropped into a watched folder\nid: dropped-1\nlevel: high\n"
         "tags: [attack.persistence, attack.t1546]\n"
         "logsource: {category: file_event, product: linux}\n"
         "detection:\n  sel:\n    TargetFilename|endswith: .evil.sh\n  condition: sel\n";
  auto rules = load_rules();
  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);
  endpoint::monitor::FileIntegrityMonitor fim(store_.manager(), {watched}, dir_ / "no-users");
  fim.set_rules(rules.get());
  fim.start();
  const fs::path dropped = watched / "run.evil.sh";
  std::ofstream(dropped) << "#!/bin/sh\n";
  std::ofstream(watched / "plain.sh") << "#!/bin/sh\n";
  auto alerts = until_title("Sigma: Script dropped into a watched folder", [] {});
  fim.stop();
  for (auto& alert : store_.take()) alerts.push_back(std::move(alert));

  auto caught = with(alerts, "rule_id", std::string("dropped-1"));
  ASSERT_EQ(caught.size(), 1u) << "once per rule and file, though created and then written";
  EXPECT_EQ(caught[0].category, "file_integrity");
  EXPECT_EQ(caught[0].severity, "high");
  EXPECT_EQ(caught[0].details["target_filename"], dropped.string());
  EXPECT_TRUE(caught[0].details["pid"].is_null());
}

}  // namespace
