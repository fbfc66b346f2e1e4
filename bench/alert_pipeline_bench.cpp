// The alert pipeline's costs: emit from several monitor threads with the agent's four handlers
// attached, a flush of a full minute's worth of alerts, and writing events as JSON text.
//
//   ./dev bench --benchmark_filter=Emit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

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
  }
  std::filesystem::path dir;
  std::unique_ptr<AlertManager> manager;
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
