// The real agent binary while its feed hosts stay silent: protection starts at once, a stop ends
// the run within seconds, and the first alert flush carries what the first scans found.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "agent/network/feeds.h"
#include "common/sqlite.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ChildProcess;
namespace fs = std::filesystem;

constexpr const char* kMinerAlert = "Suspicious process detected: xmrig";

class SilentFeedHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every feed and the NRD list at one path that holds each request far longer than the test.
    feeds_.script("/held", {{.body = "1.2.3.4\n", .delay = 600s}});
    std::string text;
    for (const auto& feed : agent::network::default_feed_sources().feeds) {
      text += feed.key + "=" + feeds_.url("/held") + "\n";
    }
    text += std::string(agent::network::NRD_KEY) + "=" + feeds_.url("/held") + "\n";
    testing_support::write_file(home_ / "held-feeds.env", text);
  }

  AgentProcess::Options options(std::map<std::string, std::string> env = {}) const {
    AgentProcess::Options o;
    o.home = home_.path();
    o.args = {"--dry-run", "--no-tray"};
    o.env = std::move(env);
    o.env["HALVEX_FEEDS_FILE"] = (home_ / "held-feeds.env").string();
    o.env["PATH"] = testing_support::quiet_network_path(home_.path());
    return o;
  }

  // Waits until the agent's first feed download is held by the mirror.
  bool download_held() const {
    for (int i = 0; i < 300; ++i) {
      if (!feeds_.requests("/held").empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  ChildProcess start_miner() {
    auto miner = testing_support::copy_executable("/bin/sleep", programs_ / "xmrig");
    return ChildProcess::exec(miner, {"xmrig", "300"});
  }

  testing_support::TempDir home_{"halvex-home"};
  testing_support::TempDir programs_;
  testing_support::HttpServer feeds_;
};

TEST_F(SilentFeedHosts, SigtermDuringTheFeedLoadEndsTheRunAtOnce) {
  AgentProcess agent(options());
  ASSERT_TRUE(agent.wait_for("Endpoint monitoring enabled (4 monitors)")) << agent.output();
  ASSERT_TRUE(download_held()) << agent.output();
  EXPECT_EQ(agent.output().find("Agent running with"), std::string::npos);

  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(5s), 0) << agent.output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);

  // Nothing starts, loads or downloads after the stop: the run ends with its last lines (each
  // printed in the agent's and the endpoint layer's console layout).
  const std::string out = agent.output();
  const auto stopped = out.find("Agent stopped (uptime: ");
  ASSERT_NE(stopped, std::string::npos) << out;
  bool cancelled = false;
  for (auto begin = out.rfind('\n', stopped) + 1; begin < out.size();) {
    auto end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(begin, end - begin);
    cancelled = cancelled || line.find("Agent tasks cancelled") != std::string::npos;
    EXPECT_TRUE(line.find("Agent stopped (uptime: ") != std::string::npos ||
                line.find("Agent tasks cancelled") != std::string::npos)
        << "after the stop: " << line;
    begin = end + 1;
  }
  EXPECT_TRUE(cancelled) << out;
  for (const char* never : {"Agent running with", "Blocklists loaded", "  feodo_ips: "}) {
    EXPECT_EQ(out.find(never), std::string::npos) << never;
  }
  EXPECT_EQ(feeds_.requests().size(), 1u) << "no download after the stop";
  EXPECT_FALSE(fs::exists(home_ / ".halvexcybersecurity" / "agent.pid"));
}

TEST_F(SilentFeedHosts, TheProcessMonitorAlertsWhileTheFeedsLoad) {
  auto child = start_miner();
  const auto started = std::chrono::steady_clock::now();
  AgentProcess agent(options());
  ASSERT_TRUE(agent.wait_for(kMinerAlert, 30s)) << agent.output();
  const auto alerted = std::chrono::steady_clock::now() - started;
  // The load is still held: the alert did not wait for it, and the run is not announced yet.
  const std::string out = agent.output();
  EXPECT_EQ(out.find("Blocklists loaded"), std::string::npos) << out;
  EXPECT_EQ(out.find("Agent running with"), std::string::npos) << out;
  EXPECT_NE(out.find("Updating threat intel feeds..."), std::string::npos) << out;
  EXPECT_FALSE(feeds_.requests("/held").empty());
  RecordProperty(
      "alert_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(alerted).count()));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// The first flush runs after the first scans: the miner's alert is in "alerts.db" long before
// the next flush would come (60 s), and in the forwarder's first post 15 s after start.
TEST_F(SilentFeedHosts, FirstFlushStoresAndForwardsTheFirstScansAlerts) {
  testing_support::HttpServer cloud;
  cloud.script("/api/v1/ingest", {{.status = 200, .body = "{}"}});
  cloud.script("/api/v1/endpoints/heartbeat", {{.status = 200, .body = "{}"}});
  auto child = start_miner();
  auto o = options({{"HALVEX_DEVICE_TOKEN", "first-flush-token"},
                    {"HALVEX_API_URL", cloud.url("/")},
                    {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home_.path())}});
  o.args = {"--no-tray"};
  AgentProcess agent(o);
  ASSERT_TRUE(agent.wait_for(kMinerAlert, 30s)) << agent.output();

  const fs::path store = home_ / ".halvexcybersecurity" / "endpoint" / "data" / "alerts.db";
  auto stored = [&] {
    if (!fs::exists(store)) return false;
    common::sqlite::Connection db(store, common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT COUNT(*) FROM alerts WHERE title = ?");
    q.bind(1, std::string(kMinerAlert));
    return q.step() && q.column_int64(0) > 0;
  };
  bool in_store = false;
  for (int i = 0; i < 100 && !(in_store = stored()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(in_store) << "not stored within 10 s of the alert";

  for (int i = 0; i < 600 && cloud.requests("/api/v1/ingest").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto posts = cloud.requests("/api/v1/ingest");
  ASSERT_FALSE(posts.empty()) << agent.output();
  EXPECT_NE(posts.front().body.find(kMinerAlert), std::string::npos) << posts.front().body;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

}  // namespace
