// The file integrity monitor's costs, measured by hand (./dev bench):
// - CreateToEmit: from a file's creation in a watched directory to its alert's emit (the alert
//   manager's log line), per file, median over 1,000 files in distinct paths;
// - HashWarmGiB: hashing a 1 GiB file held in the page cache, against the SHA-256 rate that
//   `openssl speed -evp sha256 -bytes 65536` reports in the same run;
// - Burst: 10,000 creations in a watched tree of 10 directories, five rounds: events lost, and
//   the resident memory after the first and the last round.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/temp_tree.h"
#include "common/environment.h"
#include "common/logging.h"
#include "endpoint/logging_config.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/file_integrity.h"
#include "platform/fs_watcher.h"
#include "platform/host_command.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// "<prefix><n><suffix>" (formatted without string concatenation, which GCC 12 misreads at -O3).
std::string numbered(const char* prefix, long n, const char* suffix = "") {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%ld%s", prefix, n, suffix);
  return buffer;
}

void touch(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// Notes when each alert's emit logged it, by the file name in its title.
class EmitClock : public common::logging::Handler {
 public:
  EmitClock() : Handler(common::logging::Level::NOTSET, common::logging::Layout::Agent) {}

  std::map<std::string, SteadyClock::time_point> seen;  // guarded by mutex
  std::mutex mutex;

 protected:
  void write(std::string_view text) override {
    auto now = SteadyClock::now();
    constexpr std::string_view MARK = "File created: ";
    auto at = text.find(MARK);
    if (at == std::string_view::npos || text.find("[ALERT]") != std::string_view::npos) return;
    auto name = text.substr(at + MARK.size());
    name = name.substr(0, name.find_first_of("\n"));
    std::lock_guard lock(mutex);
    seen.emplace(std::string(name), now);
  }
};

EmitClock* emit_clock = nullptr;

void BM_CreateToEmit(benchmark::State& state) {
  bench::TempTree data("halvex-bench-data");
  bench::TempTree root("halvex-bench-fim");
  endpoint::monitor::AlertManager alerts(data.path);
  endpoint::monitor::FileIntegrityMonitor monitor(alerts, {root.path}, "/nonexistent");
  monitor.start();
  constexpr int FILES = 1000;
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    {
      std::lock_guard lock(emit_clock->mutex);
      emit_clock->seen.clear();
    }
    for (int i = 0; i < FILES; ++i) {
      std::string name = numbered("f", i, ".sh");
      auto created = SteadyClock::now();
      touch(root.path / name);
      for (;;) {
        {
          std::lock_guard lock(emit_clock->mutex);
          auto it = emit_clock->seen.find(name);
          if (it != emit_clock->seen.end()) {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(it->second - created).count());
            break;
          }
        }
        std::this_thread::yield();
      }
    }
  }
  monitor.stop();
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_CreateToEmit)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes per second from the last line of `openssl speed -evp sha256 -bytes 65536`, or 0. By
// default openssl divides by its CPU time; with `elapsed` by the wall-clock time, which shares
// the machine's load with the measurement beside it.
double openssl_sha256_rate(bool elapsed) {
  std::vector<std::string> argv = {"openssl", "speed", "-evp",     "sha256",
                                   "-bytes",  "65536", "-seconds", "3"};
  if (elapsed) argv.push_back("-elapsed");
  auto out = platform::command_output(argv, std::chrono::seconds(60));
  if (!out) return 0;
  std::istringstream lines(*out);
  std::string line;
  double rate = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("sha256", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    if (!value.empty() && value.back() == 'k') rate = std::stod(value) * 1000;
  }
  return rate;
}

void BM_HashWarmGiB(benchmark::State& state) {
  bench::TempTree dir("halvex-bench-hash");
  const fs::path file = dir.path / "one-gib";
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1024; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  (void)endpoint::monitor::hash_file(file);  // warm the page cache
  double best = 0;
  for (auto _ : state) {
    auto begin = SteadyClock::now();
    std::string digest = endpoint::monitor::hash_file(file);
    double seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    benchmark::DoNotOptimize(digest);
    best = std::max(best, (1ull << 30) / seconds);
    state.SetIterationTime(seconds);
  }
  double reference = openssl_sha256_rate(false);
  double reference_elapsed = openssl_sha256_rate(true);
  state.counters["hash_GBps"] = best / 1e9;
  state.counters["openssl_GBps"] = reference / 1e9;
  state.counters["ratio_pct"] = reference > 0 ? 100.0 * best / reference : 0;
  state.counters["openssl_elapsed_GBps"] = reference_elapsed / 1e9;
  state.counters["ratio_elapsed_pct"] =
      reference_elapsed > 0 ? 100.0 * best / reference_elapsed : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1ll << 30));
}
BENCHMARK(BM_HashWarmGiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class CountingHandler : public platform::FsEventHandler {
 public:
  void on_created(const platform::FsEvent& e) override {
    if (!e.is_directory) created.fetch_add(1);
  }
  std::atomic<long> created{0};
};

void BM_Burst(benchmark::State& state) {
  bench::TempTree root("halvex-bench-burst");
  constexpr int DIRS = 10, PER_DIR = 1000, ROUNDS = 5;
  std::vector<fs::path> dirs;
  std::vector<std::string> names;
  for (int d = 0; d < DIRS; ++d) {
    dirs.push_back(root.path / numbered("d", d));
    fs::create_directory(dirs.back());
  }
  for (int i = 0; i < PER_DIR; ++i) names.push_back(numbered("f", i));
  CountingHandler handler;
  auto watcher = platform::make_fs_watcher(common::logging::get_logger("bench.fs_watcher"));
  watcher->schedule(handler, root.path, true);
  watcher->start();
  long lost = 0, rss_first = 0, rss_last = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      handler.created.store(0);
      auto begin = SteadyClock::now();
      for (int d = 0; d < DIRS; ++d) {
        for (int i = 0; i < PER_DIR; ++i) {
          touch(dirs[d] / names[i]);
        }
      }
      auto deadline = SteadyClock::now() + std::chrono::seconds(30);
      while (handler.created.load() < DIRS * PER_DIR && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      seconds += std::chrono::duration<double>(SteadyClock::now() - begin).count();
      lost += DIRS * PER_DIR - handler.created.load();
      if (round == 0) rss_first = resident_kib();
      rss_last = resident_kib();
      for (int d = 0; d < DIRS; ++d) {
        for (int i = 0; i < PER_DIR; ++i) {
          fs::remove(dirs[d] / names[i]);
        }
      }
    }
  }
  watcher->stop();
  state.counters["events_lost"] = static_cast<double>(lost);
  state.counters["rss_first_round_KiB"] = static_cast<double>(rss_first);
  state.counters["rss_last_round_KiB"] = static_cast<double>(rss_last);
  state.counters["burst_s"] = seconds / ROUNDS;
}
BENCHMARK(BM_Burst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The endpoint layer keeps its logs and data under HOME: a temporary one, never the real.
  static bench::TempTree home("halvex-bench-home");
  common::env::set("HOME", home.path.string());
  endpoint::setup_logging();
  common::logging::set_root_level(common::logging::Level::WARNING);
  auto clock = std::make_unique<EmitClock>();
  emit_clock = clock.get();
  common::logging::add_handler(std::move(clock));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
