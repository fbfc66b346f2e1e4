// The persistence watch's start-up, measured by hand (./dev bench): a home with 5,000 watched
// files (4,000 small scripts in ~/.local/bin, 1,000 systemd user units), from construction
// (baseline loaded, watches registered) through the comparison with the baseline to a started
// watcher, in CPU time of the whole process:
// - FirstRun: no baseline yet, every file read and recorded;
// - Restart: the baseline of the previous run, nothing changed;
// - RestartAfterChanges: 100 units edited while stopped (reported as such).
// Counters: the content kept (bytes) and the size of the baseline store.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/temp_tree.h"
#include "common/environment.h"
#include "common/logging.h"
#include "endpoint/logging_config.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/persistence_watch.h"
#include "platform/fs_watcher.h"

namespace {

namespace fs = std::filesystem;
using endpoint::monitor::PersistenceConfig;
using endpoint::monitor::PersistenceWatch;

constexpr int SCRIPTS = 4000;
constexpr int UNITS = 1000;

std::string numbered(const char* prefix, long n, const char* suffix = "") {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s%ld%s", prefix, n, suffix);
  return buffer;
}

struct Home {
  bench::TempTree root{"halvex-bench-persist"};
  PersistenceConfig config;

  Home() {
    config.home = root.path / "home";
    config.etc = root.path / "etc";
    config.temporary_dirs = {};
    config.crontab_command = {};
    config.at_command = {};
    config.state_file = root.path / "state/persistence.db";
    fs::create_directories(config.home / ".local/bin");
    fs::create_directories(config.home / ".config/systemd/user/default.target.wants");
    fs::create_directories(config.etc);
    for (int i = 0; i < SCRIPTS; ++i) {
      auto path = config.home / ".local/bin" / numbered("tool-", i);
      std::ofstream(path) << "#!/bin/sh\n# generated entry point\nexec python3 -m tool_" << i
                          << " \"$@\"\n";
      ::chmod(path.c_str(), 0755);
    }
    for (int i = 0; i < UNITS; ++i) write_unit(i, "");
    std::ofstream(config.home / ".bashrc") << "export EDITOR=vi\nalias ll='ls -l'\n";
  }

  void write_unit(int i, const char* extra) {
    std::ofstream(config.home / ".config/systemd/user" / numbered("service-", i, ".service"))
        << "[Unit]\nDescription=Generated service " << i
        << "\nAfter=network-online.target\n\n[Service]\nType=simple\nExecStart=/usr/bin/env "
           "python3 -m service_"
        << i << "\nRestart=on-failure\nEnvironment=LEVEL=info\n" << extra
        << "\n[Install]\nWantedBy=default.target\n";
  }
};

// `state` is null outside the timed loop (the first run that makes the baseline).
void start_once(endpoint::monitor::AlertManager& alerts, const PersistenceConfig& config,
                benchmark::State* state) {
  auto& log = common::logging::get_logger("bench.persistence");
  auto watcher = platform::make_fs_watcher(log);
  PersistenceWatch watch(alerts, config, *watcher);
  watch.scan_at_start();
  watcher->start();
  if (state) state->PauseTiming();
  if (state) state->counters["kept_bytes"] = static_cast<double>(watch.kept_bytes());
  watcher->stop();
  if (state) state->ResumeTiming();
}

void record_store_size(benchmark::State& state, const PersistenceConfig& config) {
  std::error_code ec;
  state.counters["store_bytes"] = static_cast<double>(fs::file_size(config.state_file, ec));
}

void BM_FirstRun(benchmark::State& state) {
  Home home;
  bench::TempTree data("halvex-bench-alerts");
  endpoint::monitor::AlertManager alerts(data.path);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(home.config.state_file);
    state.ResumeTiming();
    start_once(alerts, home.config, &state);
  }
  record_store_size(state, home.config);
}
BENCHMARK(BM_FirstRun)->Iterations(5)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_Restart(benchmark::State& state) {
  Home home;
  bench::TempTree data("halvex-bench-alerts");
  endpoint::monitor::AlertManager alerts(data.path);
  start_once(alerts, home.config, nullptr);  // the first run's baseline
  for (auto _ : state) start_once(alerts, home.config, &state);
  record_store_size(state, home.config);
}
BENCHMARK(BM_Restart)->Iterations(5)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_RestartAfterChanges(benchmark::State& state) {
  Home home;
  bench::TempTree data("halvex-bench-alerts");
  endpoint::monitor::AlertManager alerts(data.path);
  start_once(alerts, home.config, nullptr);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < 100; ++i) {
      home.write_unit(i, round % 2 ? "ExecStartPost=/usr/bin/true\n" : "");
    }
    alerts.flush();
    state.ResumeTiming();
    start_once(alerts, home.config, &state);
  }
  record_store_size(state, home.config);
}
BENCHMARK(BM_RestartAfterChanges)
    ->Iterations(5)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  static bench::TempTree home("halvex-bench-home");
  common::env::set("HOME", home.path.string());
  endpoint::setup_logging();
  common::logging::set_root_level(common::logging::Level::WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
