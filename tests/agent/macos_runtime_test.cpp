// The runtime's macOS branch on this machine: the system name is set to "Darwin" and the host
// commands of macOS are scripts on PATH, so the four macOS monitors run for real in process,
// with their own tasks, and raise their alerts into "alerts.db".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/runtime.h"
#include "common/environment.h"
#include "common/sqlite.h"
#include "platform/system_info.h"
#include "tests/endpoint/scripted_commands.h"
#include "tests/support/log_capture.h"
#include "tests/support/offline_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ScopedEnv;

const std::string SUDO_ENTRY =
    R"([{"timestamp": "2026-12-15 22:14:03.517962+0000", "processImagePath": "/usr/bin/sudo", )"
    R"("eventMessage": "alice : TTY=ttys001 ; PWD=/Users/alice ; USER=root ; COMMAND=/bin/ls"}])";

void write_tcc(const fs::path& path, bool camera) {
  fs::create_directories(path.parent_path());
  common::sqlite::Connection db(path);
  db.exec(
      "CREATE TABLE IF NOT EXISTS access (service TEXT NOT NULL, client TEXT NOT NULL, "
      "client_type INTEGER NOT NULL, auth_value INTEGER NOT NULL, auth_reason INTEGER NOT NULL, "
      "auth_version INTEGER NOT NULL, PRIMARY KEY (service, client, client_type))");
  db.exec(
      "INSERT OR REPLACE INTO access VALUES ('kTCCServiceMicrophone', 'com.apple.Terminal', 0, 2, "
      "2, 1)");
  if (camera) {
    db.exec("INSERT INTO access VALUES ('kTCCServiceCamera', 'us.zoom.xos', 0, 2, 2, 1)");
  }
}

// Waits for a condition on the loop, at most `bound`.
asio::awaitable<bool> wait_until(const std::function<bool()>& condition,
                                 std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > end) co_return false;
    co_await common::pause(std::chrono::milliseconds(20));
  }
  co_return true;
}

class MacOSRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    common::env::set("HOME", home_.path().string());
    for (const char* name : {"HALVEX_ENDPOINT_DATA", "HALVEX_ENDPOINT_LOGS", "HALVEX_DEVICE_TOKEN",
                             "HALVEX_API_URL", "HALVEX_DEVICE_ID"}) {
      common::env::unset(name);
    }
    common::env::set("HALVEX_LOG_LEVEL", "DEBUG");
    common::env::set("HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home_.path()));
    platform::set_os_name_override("Darwin");
    testing_support::write_file(home_.path() / "Downloads" / "Installer.command", "#!/bin/sh\n");
    // The canaries are hidden with chflags on macOS.
    commands_.script("chflags", "");
  }
  void TearDown() override {
    platform::set_os_name_override(std::nullopt);
    common::env::unset("HALVEX_FEEDS_FILE");
  }

  // A dry run driven by `drive` (a coroutine on the loop), which ends by stopping the runtime.
  void run(const std::function<asio::awaitable<void>(agent::UnifiedAgent&)>& drive) {
    common::EventLoop loop;
    agent::AgentConfig config;
    config.device_id = "test-mac";
    agent::UnifiedAgent runtime(config, /*dry_run=*/true, loop);
    std::exception_ptr failure;
    asio::co_spawn(loop.io(), runtime.start(), [&](std::exception_ptr e) {
      failure = e;
      start_returned_ = Clock::now();
    });
    asio::co_spawn(loop.io(), drive(runtime), [&](std::exception_ptr e) {
      if (e) failure = e;
    });
    loop.io().run();
    loop.close();
    if (failure) std::rethrow_exception(failure);
  }

  fs::path store() const {
    return home_.path() / ".halvexcybersecurity" / "endpoint" / "data" / "alerts.db";
  }
  fs::path tcc_db() const {
    return home_.path() / "Library/Application Support/com.apple.TCC/TCC.db";
  }

  testing_support::TempDir home_{"halvex-mac"};
  ScopedEnv path_{"PATH", testing_support::quiet_network_path(home_.path())};
  monitor_test::ScriptedCommands commands_;
  halvex_test::LogCapture logs_{common::logging::Level::DEBUG};
  Clock::time_point start_returned_{};
};

TEST_F(MacOSRuntime, RunsNineMonitorsAndEachMacMonitorAlerts) {
  commands_.script_by_argument("log", {{"sudo", SUDO_ENTRY}});
  commands_.script("xattr", "", 1);
  commands_.script("csrutil", "System Integrity Protection status: disabled.\n");
  write_tcc(tcc_db(), false);

  run([this](agent::UnifiedAgent& runtime) -> asio::awaitable<void> {
    auto& logs = logs_;
    // Conditions are named before the co_await (GCC 12 destroys a lambda temporary in a
    // co_await operand twice).
    const std::function<bool()> running = [&] { return logs.contains("Agent running with"); };
    const std::function<bool()> baseline = [&] {
      return logs.contains("TCC baseline set: 1 permissions");
    };
    const std::function<bool()> granted = [&] {
      return logs.contains("New TCC permission: Camera granted to us.zoom.xos");
    };
    EXPECT_TRUE(co_await wait_until(running, std::chrono::seconds(60)));
    EXPECT_TRUE(co_await wait_until(baseline, std::chrono::seconds(30)));
    // A grant after the baseline shows at the privacy monitor's next check, a minute later.
    write_tcc(tcc_db(), true);
    EXPECT_TRUE(co_await wait_until(granted, std::chrono::seconds(120)));
    runtime.stop();
  });

  EXPECT_TRUE(logs_.contains("Endpoint monitoring enabled (8 monitors)"));
  EXPECT_TRUE(logs_.contains(
      "Agent running with 9 monitor(s): network_scanning, process_monitor, file_integrity, "
      "ransomware_monitor, endpoint_network, auth_monitor, gatekeeper_monitor, tcc_monitor, "
      "macos_health. Press Ctrl+C to stop."));

  common::sqlite::Connection db(store(), common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT title FROM alerts WHERE source = ? ORDER BY rowid");
  auto titles = [&](const char* source) {
    q.reset();
    q.bind(1, source);
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  };
  EXPECT_EQ(titles("auth_monitor"), std::vector<std::string>{"Sudo command executed"});
  EXPECT_EQ(titles("gatekeeper_monitor"),
            std::vector<std::string>{"Unquarantined executable: Installer.command"});
  EXPECT_EQ(titles("tcc_monitor"),
            std::vector<std::string>{"New TCC permission: Camera granted to us.zoom.xos"});
  const auto health = titles("macos_health");
  ASSERT_EQ(health.size(), 8u);  // every check fails here, XProtect is not found either
  EXPECT_EQ(health.front(), "Security check failed: sip");
}

TEST_F(MacOSRuntime, StopDuringASlowHostCommandIsHonouredAtOnce) {
  // `log` takes its whole time-out; the check waits for it on a worker, not on the loop.
  commands_.script("log", "[]", 0, "sleep 30");
  Clock::time_point stopped{};
  run([&](agent::UnifiedAgent& runtime) -> asio::awaitable<void> {
    auto& logs = logs_;
    auto& commands = commands_;
    const std::function<bool()> running = [&] { return logs.contains("Agent running with"); };
    const std::function<bool()> querying = [&] { return !commands.calls("log").empty(); };
    EXPECT_TRUE(co_await wait_until(running, std::chrono::seconds(60)));
    EXPECT_TRUE(co_await wait_until(querying, std::chrono::seconds(30)));
    // The loop still serves other work while the command runs.
    co_await common::pause(std::chrono::milliseconds(200));
    stopped = Clock::now();
    runtime.stop();
  });
  ASSERT_NE(start_returned_, Clock::time_point{});
  EXPECT_LT(start_returned_ - stopped, std::chrono::seconds(1));
  EXPECT_TRUE(logs_.contains("Agent stopped (uptime: "));
  // The abandoned job ran out its command but started no second query.
  EXPECT_EQ(commands_.calls("log").size(), 1u);
}

}  // namespace
