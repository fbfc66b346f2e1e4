// The runtime's alert pipeline end to end, in process: the alert manager it builds, the flush
// task, and the flush at stop. HOME is a scratch directory, so the agent's files land there.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/runtime.h"
#include "common/environment.h"
#include "common/sqlite.h"
#include "tests/support/log_capture.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using endpoint::monitor::Alert;
using endpoint::monitor::AlertCategory;
using endpoint::monitor::Severity;

// Waits until start has created its tasks, lets the flush task run its first, empty flush, does
// the test's part, then stops the runtime. (A coroutine of its own: a lambda coroutine's captures
// would be gone after its first pause.)
asio::awaitable<void> drive_then_stop(agent::UnifiedAgent& runtime,
                                      const std::function<void(agent::UnifiedAgent&)>& drive,
                                      const halvex_test::LogCapture& logs) {
  for (int i = 0; i < 1000 && !logs.contains("Agent running with"); ++i) {
    co_await common::pause(std::chrono::milliseconds(10));
  }
  co_await common::pause(std::chrono::milliseconds(50));
  drive(runtime);
  runtime.stop();
}

class RuntimeAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    common::env::set("HOME", home_.path().string());
    for (const char* name : {"HALVEX_ENDPOINT_DATA", "HALVEX_ENDPOINT_LOGS", "HALVEX_DEVICE_TOKEN",
                             "HALVEX_API_URL", "HALVEX_DEVICE_ID"}) {
      common::env::unset(name);
    }
    // The endpoint log set-up takes its level from here; the flush line is at DEBUG.
    common::env::set("HALVEX_LOG_LEVEL", "DEBUG");
    // The feeds on a closed loopback port: the run never reaches the public feed hosts.
    common::env::set("HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home_.path()));
  }
  void TearDown() override { common::env::unset("HALVEX_FEEDS_FILE"); }

  // Runs a dry run until `drive` has done its part and stopped the runtime.
  void run(const std::function<void(agent::UnifiedAgent&)>& drive) {
    common::EventLoop loop;
    agent::AgentConfig config;
    config.device_id = "test-device";
    agent::UnifiedAgent runtime(config, /*dry_run=*/true, loop);
    std::exception_ptr failure;
    asio::co_spawn(loop.io(), runtime.start(), [&](std::exception_ptr e) { failure = e; });
    asio::co_spawn(loop.io(), drive_then_stop(runtime, drive, logs_), [&](std::exception_ptr e) {
      if (e) failure = e;
    });
    loop.io().run();
    loop.close();
    if (failure) std::rethrow_exception(failure);
  }

  std::filesystem::path store() const {
    return home_.path() / ".halvexcybersecurity" / "endpoint" / "data" / "alerts.db";
  }

  testing_support::TempDir home_;
  halvex_test::LogCapture logs_{common::logging::Level::DEBUG};
};

TEST_F(RuntimeAlerts, StopStoresAnAlertEmittedJustBeforeIt) {
  run([](agent::UnifiedAgent& runtime) {
    ASSERT_NE(runtime.alert_manager(), nullptr);
    // From another thread, as the file watchers emit.
    std::thread watcher([&] {
      runtime.alert_manager()->emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                                          "Canary modified", "~/Documents/.canary", "",
                                          nlohmann::ordered_json::object(), std::nullopt,
                                          "file_integrity-canary"));
    });
    watcher.join();
  });

  EXPECT_TRUE(logs_.contains("Endpoint monitoring enabled ("));
  EXPECT_TRUE(logs_.contains(" alerts to storage"));
  ASSERT_TRUE(std::filesystem::exists(store()));
  // The monitors run for real and may store what they see on this machine; the one emitted
  // just before the stop is there.
  common::sqlite::Connection db(store(), common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT severity FROM alerts WHERE alert_id = 'file_integrity-canary'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.column_text(0), "critical");
}

TEST_F(RuntimeAlerts, AStoreThatCannotBeCreatedLeavesTheRestRunning) {
  std::ofstream(home_.path() / "not-a-dir") << "x";
  common::env::set("HALVEX_ENDPOINT_DATA", (home_.path() / "not-a-dir" / "data").string());
  run([](agent::UnifiedAgent& runtime) { EXPECT_EQ(runtime.alert_manager(), nullptr); });
  EXPECT_TRUE(logs_.contains("Endpoint monitoring failed to start: "));
  EXPECT_FALSE(logs_.contains("Endpoint monitoring enabled"));
  EXPECT_TRUE(logs_.contains("Agent stopped (uptime: "));
}

}  // namespace
