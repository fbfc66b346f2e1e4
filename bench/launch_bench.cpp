// The launch watcher and the Sigma engine:
//
//   BM_SigmaProcessEvent:  one process event against 150 process_creation rules (the agent's own,
//                          the public Linux set where ../shared/sigma-linux is present, repeated to
//                          150), in microseconds per event;
//   watcher figures:       printed before the benchmarks: CPU share of the watcher's thread with
//                          no new processes (10 s), with about 100 new processes a second (5 s),
//                          and how many of 20 processes named xmrig living 300 ms and 20 living
//                          50 ms it saw.
//
// The machine may be busy with other work: the watcher's share is read from its own thread's CPU
// counters, not from the wall clock. Run by hand: ./dev bench, or build-bench/bench/launch_bench.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "endpoint/monitor/launch_monitor.h"
#include "endpoint/sigma/builtin_rules.h"
#include "endpoint/sigma/sigma_rules.h"
#include "platform/process_launches.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CPU seconds of this process's thread named `name`.
double thread_cpu(const std::string& name) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return 0;
}

pid_t spawn(const std::string& program, std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void watcher_figures() {
  std::mutex lock;
  std::set<int> xmrig_seen;
  std::atomic<long> launches{0};
  platform::LaunchWatcher watcher([&](const platform::ProcessLaunch& launch) {
    ++launches;
    if (launch.name == "xmrig") {
      std::lock_guard guard(lock);
      xmrig_seen.insert(launch.pid);
    }
  });
  watcher.start();
  std::this_thread::sleep_for(200ms);

  double before = thread_cpu("halvex-launches");
  const auto idle_seconds = 10.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const double idle = (thread_cpu("halvex-launches") - before) / idle_seconds * 100;
  std::printf("watcher idle: %.3f%% of a core (%ld launches by others meanwhile)\n", idle,
              launches.load());

  before = thread_cpu("halvex-launches");
  const long start_count = launches;
  const auto busy_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    const pid_t pid = spawn("/bin/true", {"true"});
    std::this_thread::sleep_for(10ms);
    ::waitpid(pid, nullptr, 0);
  }
  const double busy_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - busy_start).count();
  std::printf("watcher at %.0f new processes/s: %.3f%% of a core (%ld launches seen)\n",
              500 / busy_seconds, (thread_cpu("halvex-launches") - before) / busy_seconds * 100,
              launches - start_count);

  const fs::path dir = fs::temp_directory_path() / ("launch-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file("/bin/sleep", dir / "xmrig", fs::copy_options::overwrite_existing);
  for (const char* life : {"0.3", "0.05"}) {
    std::set<int> pids;
    for (int i = 0; i < 20; ++i) {
      const pid_t pid = spawn((dir / "xmrig").string(), {"xmrig", life});
      pids.insert(pid);
      ::waitpid(pid, nullptr, 0);
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    int hits = 0;
    {
      std::lock_guard guard(lock);
      for (int pid : pids) hits += xmrig_seen.contains(pid);
    }
    std::printf("xmrig living %s s: %d of 20 seen\n", life, hits);
  }
  fs::remove_all(dir);
  watcher.stop();
}

endpoint::sigma::RuleSet rules_150() {
  endpoint::sigma::RuleSet rules;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& rule : endpoint::sigma::builtin_rules()) {
    texts.emplace_back(std::string(rule.text), std::string(rule.file));
  }
  const fs::path shared = fs::path(HALVEX_SOURCE_DIR) / ".." / "shared" / "sigma-linux" /
                          "process_creation";
  if (fs::is_directory(shared)) {
    for (const auto& entry : fs::directory_iterator(shared)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      texts.emplace_back(text.str(), entry.path().filename().string());
    }
  }
  while (rules.size() < 150) {
    for (const auto& [text, file] : texts) {
      if (rules.size() >= 150) break;
      rules.add(text, file);
    }
  }
  return rules;
}

void BM_SigmaProcessEvent(benchmark::State& state) {
  static const endpoint::sigma::RuleSet rules = rules_150();
  platform::ProcessLaunch launch;
  launch.pid = 4242;
  launch.ppid = 4000;
  launch.exe = "/usr/bin/python3.11";
  launch.command_line =
      "python3 -m pip install --user --upgrade requests==2.31.0 urllib3 certifi charset-normalizer";
  launch.parent_exe = "/usr/bin/bash";
  launch.parent_command_line = "bash --login";
  launch.user = "developer";
  launch.cwd = "/home/developer/src/project";
  std::vector<const endpoint::sigma::Rule*> matched;
  for (auto _ : state) {
    // The event is built once per launch in the monitor too: part of the cost.
    const auto event = endpoint::monitor::launch_event(launch);
    matched.clear();
    rules.evaluate(event, matched);
    benchmark::DoNotOptimize(matched.data());
  }
  state.counters["rules"] = static_cast<double>(rules.size());
}
BENCHMARK(BM_SigmaProcessEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::getenv("LAUNCH_BENCH_SKIP_WATCHER")) watcher_figures();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
