// One process-monitor scan plus one connection-monitor scan (the pair that runs every monitor
// interval), next to the same work done by psutil and by `ss -tanp`, on three shapes of machine
// (and the pair again with every pass reading every process afresh, "full"):
//
//   idle:          the machine as it is;
//   concentrated:  at least 500 processes and 5,000 established loopback sockets held by 10;
//   spread:        the same, the sockets held by 250 processes.
//
// Every process and socket is the benchmark's own (forked children that hold loopback
// connections to their own listener, killed by pid when the shape is torn down; they also die
// with the benchmark). Each figure is taken after a warm-up pass. The psutil figures need
// Debian's python3-psutil (`apt-get install python3-psutil`); without it they are skipped.
// Run by hand: ./dev bench, or build-bench/bench/process_monitor_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/environment.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/network_monitor.h"
#include "endpoint/monitor/process_monitor.h"
#include "endpoint/monitor/process_snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int SOCKETS = 5000;
constexpr int MIN_PROCESSES = 500;

double seconds_of(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double thread_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

int count_processes() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// A child that runs `setup` and then waits to be killed; it dies with the benchmark too.
pid_t spawn_holder(int connections) {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    if (connections > 0) {
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof addr;
      if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      ::listen(server, 64);
      ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length);
      for (int i = 0; i < connections; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        if (::accept(server, nullptr, nullptr) < 0) ::_exit(1);
      }
    }
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) std::abort();
  ::close(ready[0]);
  return pid;
}

// The machine shape the benchmarks of one group run on; rebuilt when the group changes.
class Shape {
 public:
  ~Shape() { tear_down(); }

  void ensure(int holders) {
    if (holders == holders_) return;
    tear_down();
    holders_ = holders;
    if (holders == 0) return;
    const int per_holder = SOCKETS / 2 / holders;  // each connection is two sockets
    for (int i = 0; i < holders; ++i) pids_.push_back(spawn_holder(per_holder));
    while (count_processes() < MIN_PROCESSES) pids_.push_back(spawn_holder(0));
  }

 private:
  void tear_down() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
    holders_ = -1;
  }

  int holders_ = -1;
  std::vector<pid_t> pids_;
};

Shape& shape() {
  static Shape s;
  return s;
}

struct Figures {
  double wall = 0, cpu = 0;
};
std::map<std::string, std::map<int, Figures>> results;  // what -> holders -> figures

const char* shape_name(int holders) {
  return holders == 0 ? "idle" : holders <= 10 ? "concentrated" : "spread";
}

endpoint::monitor::AlertManager& alerts() {
  static fs::path home = [] {
    char dir[] = "/tmp/halvex-bench-XXXXXX";
    fs::path path = ::mkdtemp(dir);
    common::env::set("HOME", path.string());
    return path;
  }();
  static endpoint::monitor::AlertManager manager(home / "data");
  return manager;
}

// `full`: every pass reads every process afresh, as a pass does when every process changed since
// the last one (and as one does every few minutes anyway).
void monitor_pair(benchmark::State& state, bool full) {
  const int holders = static_cast<int>(state.range(0));
  shape().ensure(holders);
  platform::ProcessTable::Options options;
  if (full) options.full_pass_interval = {};
  endpoint::monitor::ProcessSnapshots snapshots(options);
  endpoint::monitor::ProcessMonitor processes(alerts(), snapshots);
  endpoint::monitor::NetworkMonitor network(alerts(), snapshots);
  processes.scan();  // warm-up: first sightings, first alerts
  network.scan();
  alerts().flush();
  Figures total;
  for (auto _ : state) {
    auto start = Clock::now();
    double cpu = thread_cpu();
    processes.scan();
    network.scan();
    cpu = thread_cpu() - cpu;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(wall);
    total.wall += wall;
    total.cpu += cpu;
  }
  const double n = static_cast<double>(state.iterations());
  results[full ? "pair, full" : "pair"][holders] = {total.wall / n, total.cpu / n};
  state.counters["cpu_ms"] = total.cpu / n * 1e3;
  state.counters["passes_per_pair"] =
      static_cast<double>(snapshots.passes()) / static_cast<double>(state.iterations() + 1);
  state.SetLabel(shape_name(holders));
}

void BM_MonitorPair(benchmark::State& state) { monitor_pair(state, false); }
void BM_MonitorPairFullPass(benchmark::State& state) { monitor_pair(state, true); }

// Runs argv with output discarded; wall time and the child's CPU time.
Figures run_child(const std::vector<const char*>& argv, std::string* output = nullptr) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    if (output) output->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  return f;
}

void BM_SsTanp(benchmark::State& state) {
  const int holders = static_cast<int>(state.range(0));
  shape().ensure(holders);
  run_child({"ss", "-tanp", nullptr});
  Figures total;
  for (auto _ : state) {
    Figures f = run_child({"ss", "-tanp", nullptr});
    state.SetIterationTime(f.wall);
    total.wall += f.wall;
    total.cpu += f.cpu;
  }
  const double n = static_cast<double>(state.iterations());
  results["ss -tanp"][holders] = {total.wall / n, total.cpu / n};
  state.counters["cpu_ms"] = total.cpu / n * 1e3;
  state.SetLabel(shape_name(holders));
}

// psutil's own figures for one pass after a warm-up pass, measured inside the interpreter.
constexpr const char* PSUTIL_SCRIPT = R"(
import time, psutil
def once():
    for p in psutil.process_iter(['pid', 'name', 'exe', 'username', 'cpu_percent', 'connections']):
        p.info
    psutil.net_connections('inet')
once()
w, c = time.perf_counter(), time.process_time()
once()
print(time.perf_counter() - w, time.process_time() - c)
)";

void BM_Psutil(benchmark::State& state) {
  const int holders = static_cast<int>(state.range(0));
  if (std::system("/usr/bin/python3 -c 'import psutil' 2>/dev/null") != 0) {
    state.SkipWithError("python3-psutil is not installed (apt-get install python3-psutil)");
    for (auto _ : state) {
    }
    return;
  }
  shape().ensure(holders);
  Figures total;
  for (auto _ : state) {
    std::string output;
    run_child({"/usr/bin/python3", "-c", PSUTIL_SCRIPT, nullptr}, &output);
    Figures f;
    if (std::sscanf(output.c_str(), "%lf %lf", &f.wall, &f.cpu) != 2) {
      state.SkipWithError("psutil script failed");
      break;
    }
    state.SetIterationTime(f.wall);
    total.wall += f.wall;
    total.cpu += f.cpu;
  }
  const double n = static_cast<double>(state.iterations());
  results["psutil"][holders] = {total.wall / n, total.cpu / n};
  state.counters["cpu_ms"] = total.cpu / n * 1e3;
  state.SetLabel(shape_name(holders));
}

void print_ratios() {
  std::printf("\n%-13s %10s %10s %10s %10s %10s %12s %12s %12s\n", "shape", "pair wall",
              "pair cpu", "full cpu", "ss cpu", "psutil cpu", "pair/ss cpu", "full/ss cpu",
              "psutil/pair");
  for (int holders : {0, 10, 250}) {
    auto figure = [&](const char* what) {
      auto& row = results[what];
      return row.count(holders) ? row[holders] : Figures{};
    };
    const Figures p = figure("pair"), f = figure("pair, full"), s = figure("ss -tanp"),
                  y = figure("psutil");
    if (p.cpu <= 0) continue;
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    std::printf("%-13s %8.1fms %8.1fms %8.1fms %8.1fms %8.1fms %11.2fx %11.2fx %11.1fx\n",
                shape_name(holders), p.wall * 1e3, p.cpu * 1e3, f.cpu * 1e3, s.cpu * 1e3,
                y.cpu * 1e3, ratio(p.cpu, s.cpu), ratio(f.cpu, s.cpu), ratio(y.cpu, p.cpu));
  }
}

// Registered in this order so that each shape is built once.
void register_all() {
  for (int holders : {0, 10, 250}) {
    benchmark::RegisterBenchmark("MonitorPair", BM_MonitorPair)
        ->Arg(holders)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("MonitorPairFullPass", BM_MonitorPairFullPass)
        ->Arg(holders)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("SsTanp", BM_SsTanp)
        ->Arg(holders)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("Psutil", BM_Psutil)
        ->Arg(holders)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  return 0;
}
