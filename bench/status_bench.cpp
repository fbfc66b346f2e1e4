// What the status report's store lines cost with a large alert store: the lines alone, and the
// whole `--status` command (exec to exit, the health probe to a closed loopback port) with an
// empty home and with a 100,000-row store. Also the resource budget's idle check, which runs
// once a minute in every agent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/resource_budget.h"
#include "agent/status.h"
#include "common/json_text.h"
#include "common/sqlite.h"
#include "endpoint/monitor/alert_manager.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAlerts = 100000;
constexpr int kQueueRows = 100;
constexpr int kEventsPerRow = 500;

// A home whose endpoint data holds a store of kAlerts rows, made as the agent makes it, and a
// queue of kQueueRows chunks.
struct Home {
  fs::path path;
  fs::path data() const { return path / ".halvexcybersecurity" / "endpoint" / "data"; }

  Home() {
    char tmpl[] = "/tmp/halvex-status-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(data());
    { endpoint::monitor::AlertManager schema(data()); }
    common::sqlite::Connection db(data() / "alerts.db");
    common::sqlite::Transaction tx(db);
    auto insert = db.prepare(
        "INSERT INTO alerts (alert_id, timestamp, severity, category, title, description, source, "
        "details) VALUES (?, ?, ?, 'process', ?, 'A process named like a coin miner', "
        "'process_monitor', '{\"pid\": 4242}')");
    const char* severities[] = {"critical", "high", "medium", "low", "info"};
    for (int i = 0; i < kAlerts; ++i) {
      insert.bind(1, "process-" + std::to_string(i))
          .bind(2, 1700000000.0 + i * 7.5)
          .bind(3, severities[i % 5])
          .bind(4, "Suspicious process detected: miner-" + std::to_string(i));
      insert.run();
      insert.reset();
    }
    tx.commit();

    common::sqlite::Connection queue(data() / "cloud_queue.db");
    queue.exec(
        "CREATE TABLE cloud_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, queued_at REAL NOT "
        "NULL, payload TEXT NOT NULL, attempts INTEGER DEFAULT 0);"
        "CREATE INDEX idx_cloud_queue_queued_at ON cloud_queue(queued_at);");
    nlohmann::ordered_json chunk = nlohmann::ordered_json::array();
    for (int i = 0; i < kEventsPerRow; ++i) {
      chunk.push_back({{"category_uid", 1},
                       {"severity_id", 4},
                       {"type_name", "Suspicious process detected: miner"},
                       {"message", "A process named like a coin miner"},
                       {"device_id", "bench-host"}});
    }
    const std::string payload = common::json_text(chunk);
    common::sqlite::Transaction qtx(queue);
    const double now = static_cast<double>(std::time(nullptr));
    for (int i = 0; i < kQueueRows; ++i) {
      queue.prepare("INSERT INTO cloud_queue (queued_at, payload) VALUES (?, ?)")
          .bind(1, now - i)
          .bind(2, payload)
          .run();
    }
    qtx.commit();

    // How the alerts line's query runs: the newest row from the timestamp index, the count from
    // the smallest index.
    auto plan = db.prepare(
        "EXPLAIN QUERY PLAN SELECT (SELECT count(*) FROM alerts), timestamp, severity, title "
        "FROM alerts ORDER BY timestamp DESC LIMIT 1");
    while (plan.step()) std::fprintf(stderr, "plan: %s\n", plan.column_text(3).c_str());
  }
  ~Home() { fs::remove_all(path); }
};

Home& home() {
  static Home h;
  return h;
}

void BM_AlertsLine(benchmark::State& state) {
  const fs::path store = home().data() / "alerts.db";
  for (auto _ : state) benchmark::DoNotOptimize(agent::alerts_line(store));
  state.SetLabel(agent::alerts_line(store).substr(13, 30));
}
BENCHMARK(BM_AlertsLine)->Unit(benchmark::kMillisecond);

void BM_QueueLine(benchmark::State& state) {
  const fs::path queue = home().data() / "cloud_queue.db";
  for (auto _ : state) benchmark::DoNotOptimize(agent::queue_line(queue));
  state.SetLabel(agent::queue_line(queue).substr(13));
}
BENCHMARK(BM_QueueLine)->Unit(benchmark::kMillisecond);

// One `--status` from exec to exit; the API URL is a closed loopback port (answers at once).
void run_status(benchmark::State& state, const fs::path& home_dir) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("HOME", home_dir.c_str(), 1);
      ::setenv("HALVEX_API_URL", "http://127.0.0.1:9/", 1);
      ::setenv("HALVEX_DEVICE_TOKEN", "bench", 1);
      ::execl(HALVEX_AGENT_BINARY, HALVEX_AGENT_BINARY, "--status", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("--status failed");
  }
}

void BM_StatusCommandEmptyHome(benchmark::State& state) {
  char tmpl[] = "/tmp/halvex-status-empty-XXXXXX";
  const fs::path empty = ::mkdtemp(tmpl);
  run_status(state, empty);
  fs::remove_all(empty);
}
BENCHMARK(BM_StatusCommandEmptyHome)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_StatusCommandWithStores(benchmark::State& state) { run_status(state, home().path); }
BENCHMARK(BM_StatusCommandWithStores)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// The check an idle agent makes once a minute: one reading of its own process, no episode.
void BM_ResourceBudgetIdleCheck(benchmark::State& state) {
  agent::ResourceBudget budget;
  for (auto _ : state) budget.check();
}
BENCHMARK(BM_ResourceBudgetIdleCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
