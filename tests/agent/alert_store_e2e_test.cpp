// The alert store and the cloud link in real runs of the agent binary: a damaged "alerts.db" at
// start and one damaged while the agent runs are moved aside with a WARNING while every monitor
// goes on, and a dry run builds nothing of the cloud link.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "common/sqlite.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::ChildProcess;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<fs::path> set_aside_copies(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("alerts.db.corrupt-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

bool stored(const fs::path& db_path, const std::string& title) {
  common::sqlite::Connection db(db_path, common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT count(*) FROM alerts WHERE title = ?");
  q.bind(1, title);
  return q.step() && q.column_int64(0) > 0;
}

class AlertStoreRun : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".halvexcybersecurity" / "endpoint" / "data"; }
  fs::path store() const { return data_dir() / "alerts.db"; }

  // A harmless program under a coin miner's name, which the process monitor reports.
  ChildProcess miner(const std::string& name) {
    auto program = testing_support::copy_executable("/bin/sleep", programs_ / name);
    return ChildProcess::exec(program, {name, "300"});
  }

  AgentProcess::Options dry_run(std::map<std::string, std::string> env = {}) {
    AgentProcess::Options options;
    options.home = home_.path();
    options.args = {"--dry-run", "--no-tray"};
    env.emplace("HALVEX_MONITOR_INTERVAL", "1");
    options.env = std::move(env);
    return options;
  }

  testing_support::TempDir home_{"halvex-home"};
  testing_support::TempDir programs_;
};

TEST_F(AlertStoreRun, DamagedStoresAreSetAsideAndEveryMonitorRuns) {
  fs::create_directories(data_dir());
  std::ofstream(store()) << std::string(4096, 'x');
  auto first = miner("xmrig");

  AgentProcess agent(dry_run());
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  auto copies = set_aside_copies(data_dir());
  ASSERT_EQ(copies.size(), 1u);
  const std::string out = agent.output();
  const auto warning = out.find("Alert store " + store().string() + " is damaged");
  ASSERT_NE(warning, std::string::npos) << out;
  const std::string line = out.substr(warning, out.find('\n', warning) - warning);
  EXPECT_NE(line.find("moved it to " + copies[0].string()), std::string::npos) << line;
  EXPECT_NE(out.find("Endpoint monitoring enabled (4 monitors)"), std::string::npos) << out;
  EXPECT_NE(out.find("Agent running with 5 monitor(s)"), std::string::npos) << out;
  EXPECT_TRUE(agent.wait_for("Suspicious process detected: xmrig")) << agent.output();

  // Damaged again while the agent runs: the next flush (here the one at stop) sets it aside too
  // and stores what it holds in a fresh store.
  {
    std::ofstream damaged(store(), std::ios::trunc);
    damaged << std::string(8192, 'y');
  }
  auto second = miner("minerd");
  EXPECT_TRUE(agent.wait_for("Suspicious process detected: minerd")) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  EXPECT_EQ(set_aside_copies(data_dir()).size(), 2u);
  EXPECT_EQ(count(agent.output(), "[WARNING ] endpoint.monitor.alerts: Alert store " +
                                      store().string() + " is damaged"),
            2u)
      << agent.output();
  EXPECT_TRUE(stored(store(), "Suspicious process detected: minerd"));
}

// A dry run has no cloud link at all: no forwarder (so no offline queue and no warning about the
// missing token), and not one request to the configured API, even with alerts to flush.
TEST_F(AlertStoreRun, DryRunBuildsNoForwarder) {
  testing_support::HttpServer cloud;
  auto child = miner("xmrig");
  AgentProcess agent(dry_run({{"HALVEX_API_URL", cloud.url("/")}}));
  ASSERT_TRUE(agent.wait_for("Suspicious process detected: xmrig")) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  const std::string out = agent.output();
  EXPECT_TRUE(stored(store(), "Suspicious process detected: xmrig"));
  EXPECT_FALSE(fs::exists(data_dir() / "cloud_queue.db"));
  EXPECT_EQ(out.find("No HALVEX_DEVICE_TOKEN configured"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cloud forwarder"), std::string::npos) << out;
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
