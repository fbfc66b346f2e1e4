// The process and connection monitors in a real agent run, as a user meets them: a dry run, a
// program named like a coin miner and a shell holding a connection to a suspicious port; the
// alert lines appear within a monitor interval and the alerts are in "alerts.db" after the stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/sqlite.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ChildProcess;

TEST(MonitorsInAnAgentRun, AlertsAreLoggedAndStored) {
  testing_support::TempDir home("halvex-home");
  testing_support::TempDir programs;
  auto miner = testing_support::copy_executable("/bin/sleep", programs / "xmrig");
  auto child = ChildProcess::exec(miner, {"xmrig", "300"});

  auto server = testing_support::listen_on("127.84.3.1", 4444);
  auto connection = testing_support::connect_to("127.84.3.1", 4444, /*inheritable=*/true);
  int commands[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  auto shell = ChildProcess::exec("/bin/sh", {"sh"},
                                  {.keep_fds = {connection.fd()}, .stdin_fd = commands[0]});
  connection.close();

  AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run", "--no-tray"};
  // The feeds point at a closed loopback port (AgentProcess does that); a dry run has no cloud.
  options.env = {{"HALVEX_MONITOR_INTERVAL", "1"}, {"HALVEX_API_URL", "http://127.0.0.1:9"}};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  const std::string out = agent.output();
  auto running = out.find("Agent running with");
  ASSERT_NE(running, std::string::npos);
  auto process_monitor = out.find("process_monitor", running);
  auto endpoint_network = out.find("endpoint_network", running);
  EXPECT_NE(process_monitor, std::string::npos);
  EXPECT_LT(process_monitor, endpoint_network);

  const std::string pid = std::to_string(child.pid());
  EXPECT_TRUE(agent.wait_for("Suspicious process detected: xmrig")) << agent.output();
  EXPECT_TRUE(agent.wait_for("Reverse shell detected: sh")) << agent.output();
  EXPECT_TRUE(agent.wait_for("Connection to suspicious port: 127.84.3.1:4444")) << agent.output();
  // The monitors' first runs come as soon as they are built, without waiting for the feeds.
  const std::string seen = agent.output();
  EXPECT_GT(seen.find("Suspicious process detected: xmrig"),
            seen.find("Endpoint monitoring enabled (4 monitors)"));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  ::close(commands[0]);
  ::close(commands[1]);

  common::sqlite::Connection db(
      home.path() / ".halvexcybersecurity" / "endpoint" / "data" / "alerts.db",
      common::sqlite::OpenMode::ReadOnly);
  auto query = db.prepare("SELECT title, description, source FROM alerts");
  std::vector<std::string> titles;
  bool miner_stored = false;
  while (query.step()) {
    titles.push_back(query.column_text(0));
    if (titles.back() == "Suspicious process detected: xmrig" &&
        query.column_text(1).starts_with("PID " + pid + " running as ")) {
      miner_stored = query.column_text(2) == "process_monitor";
    }
  }
  EXPECT_TRUE(miner_stored);
  auto stored = [&](const std::string& title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  };
  EXPECT_TRUE(stored("Reverse shell detected: sh"));
  EXPECT_TRUE(stored("Connection to suspicious port: 127.84.3.1:4444"));
  EXPECT_TRUE(child.running()) << "alert mode never kills";
}

}  // namespace
