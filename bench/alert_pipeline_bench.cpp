// The alert pipeline's costs: emit from several monitor threads with the agent's four handlers
// attached, a flush of a full minute's worth of alerts, and writing events as JSON text.
//
//   ./dev bench --benchmark_filter=Emit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/ocsf/events.h"

namespace {

namespace lg = common::logging;
using endpoint::monitor::Alert;
using endpoint::monitor::AlertCategory;
using endpoint::monitor::AlertManager;
using endpoint::monitor::Severity;

std::filesystem::path scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvex-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

const Severity kMix[] = {Severity::CRITICAL, Severity::HIGH, Severity::MEDIUM, Severity::LOW,
                         Severity::INFO};

// The agent's set-up: agent and endpoint consoles (standard error, here /dev/null) at INFO, the
// two rotating log files at DEBUG, root at INFO.
struct EmitFixture {
  EmitFixture() : dir(scratch_dir()) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    lg::reset_handlers_for_testing();
    lg::add_handler(std::make_unique<lg::ConsoleHandler>(lg::Level::INFO, lg::Layout::Agent));
    lg::add_handler(std::make_unique<lg::RotatingFileHandler>(dir / "unified_agent.log",
                                                              lg::Level::DEBUG, lg::Layout::Agent));
    lg::add_handler(std::make_unique<lg::ConsoleHandler>(lg::Level::INFO, lg::Layout::Endpoint));
    lg::add_handler(std::make_unique<lg::RotatingFileHandler>(
        dir / "endpoint.log", lg::Level::DEBUG, lg::Layout::Endpoint));
    lg::set_root_level(lg::Level::INFO);
    manager = std::make_unique<AlertManager>(dir / "data");
    committed = std::make_unique<AlertManager>(dir / "committed");
    committed->start_group_commit();
  }
  std::filesystem::path dir;
  std::unique_ptr<AlertManager> manager;
  // With the group commit, as the runtime builds it.
  std::unique_ptr<AlertManager> committed;
};

EmitFixture& emit_fixture() {
  static EmitFixture fixture;
  return fixture;
}

void BM_EmitFourThreads(benchmark::State& state) {
  AlertManager& manager = *emit_fixture().manager;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Alert alert(kMix[i++ % 5], AlertCategory::PROCESS, "Suspicious process: xmrig",
                "Process xmrig (PID 4242) matches a known miner name", "process_monitor",
                nlohmann::ordered_json{{"pid", 4242}, {"name", "xmrig"}});
    state.ResumeTiming();
    manager.emit(std::move(alert));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitFourThreads)->Threads(4)->MeasureProcessCPUTime()->UseRealTime();

// Alert construction included (an id from the kernel's random source per alert).
void BM_EmitFourThreadsWithConstruction(benchmark::State& state) {
  AlertManager& manager = *emit_fixture().manager;
  std::size_t i = 0;
  for (auto _ : state) {
    manager.emit(Alert(kMix[i++ % 5], AlertCategory::PROCESS, "Suspicious process: xmrig",
                       "Process xmrig (PID 4242) matches a known miner name", "process_monitor",
                       nlohmann::ordered_json{{"pid", 4242}, {"name", "xmrig"}}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitFourThreadsWithConstruction)
    ->Threads(1)
    ->Threads(4)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A flood from four monitor threads, as the agent runs it: each emit timed on its own, with the
// store written beside the emits as the runtime's worker writes it (or not, for comparison).
// Reports the emit rate and the 50th and 99th percentile of one emit's latency, and the store
// commits made per second.
void BM_EmitLatencyUnderFlood(benchmark::State& state) {
  AlertManager& manager = state.range(0) != 0 ? *emit_fixture().committed : *emit_fixture().manager;
  const std::size_t commits_before = manager.group_commits();
  const auto began = std::chrono::steady_clock::now();
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    Alert alert(kMix[i++ % 5], AlertCategory::PROCESS, "Suspicious process: xmrig",
                "Process xmrig (PID 4242) matches a known miner name", "process_monitor",
                nlohmann::ordered_json{{"pid", 4242}, {"name", "xmrig"}});
    const auto begin = std::chrono::steady_clock::now();
    manager.emit(std::move(alert));
    const auto took = std::chrono::steady_clock::now() - begin;
    latencies.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies.empty() ? 0.0
                             : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["commits_per_s"] =
        static_cast<double>(manager.group_commits() - commits_before) / seconds;
  }
  state.SetItemsProcessed(state.iterations());
}
// Argument 0: without the group commit; 1: with it.
BENCHMARK(BM_EmitLatencyUnderFlood)->Arg(0)->Arg(1)->Threads(4)->MinTime(3.0)->UseRealTime();

void BM_Flush10000IntoFreshStore(benchmark::State& state) {
  lg::reset_handlers_for_testing();
  lg::set_root_level(lg::Level::WARNING);
  const auto dir = scratch_dir();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<AlertManager>(dir / std::to_string(run++));
    for (int i = 0; i < 10000; ++i) {
      manager->emit(Alert(Severity::MEDIUM, AlertCategory::FILE_INTEGRITY, "File modified",
                          "/usr/local/bin/tool changed", "file_integrity",
                          nlohmann::ordered_json{{"path", "/usr/local/bin/tool"},
                                                 {"sha256", std::string(64, 'a')}}));
    }
    state.ResumeTiming();
    manager->flush();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Flush10000IntoFreshStore)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SecurityEventAsJsonText(benchmark::State& state) {
  using namespace endpoint::ocsf;
  SecurityEvent event(CategoryUID::SYSTEM_ACTIVITY, SeverityID::HIGH, "Suspicious process: xmrig");
  event.message = "Process xmrig (PID 4242) matches a known miner name";
  event.source = "process_monitor";
  event.device_id = "5f0c2a9e-host";
  for (auto _ : state) {
    std::string text = common::json_text(event.to_dict());
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecurityEventAsJsonText);

}  // namespace

BENCHMARK_MAIN();
