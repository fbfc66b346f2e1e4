// Whole-process figures of the agent binary: wall time from exec to the "Agent running" line of a
// dry run, and the CPU an idle agent uses between its timers. Each run has its own temporary
// HOME; the agent is stopped with SIGTERM by its PID.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/network/feeds.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid;
  int out;
  std::string home;
};

Child spawn_agent() {
  char home_template[] = "/tmp/halvex-bench-XXXXXX";
  std::string home = ::mkdtemp(home_template);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::dup2(fds[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    // No feeds and no cloud: every download address points at a closed loopback port.
    std::string feeds = home + "/feeds.env";
    {
      std::ofstream out(feeds);
      for (const auto& feed : agent::network::default_feed_sources().feeds) {
        out << feed.key << "=http://127.0.0.1:9/offline\n";
      }
      out << agent::network::NRD_KEY << "=http://127.0.0.1:9/offline\n";
    }
    ::setenv("HALVEX_FEEDS_FILE", feeds.c_str(), 1);
    ::execl(HALVEX_AGENT_BINARY, HALVEX_AGENT_BINARY, "--dry-run", "--no-tray", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0], home};
}

bool wait_line(int fd, const std::string& needle, std::string& seen) {
  char buf[4096];
  while (seen.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  return true;
}

void stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.out);
  std::filesystem::remove_all(c.home);
}

void BM_StartToAgentRunning(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    Child c = spawn_agent();
    std::string seen;
    bool ok = wait_line(c.out, "Agent running", seen);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    stop(c);
    if (!ok) state.SkipWithError("no 'Agent running' line");
  }
}
BENCHMARK(BM_StartToAgentRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time used by an idle agent over a 10-second window after its start-up work is done.
void BM_IdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    Child c = spawn_agent();
    std::string seen;
    wait_line(c.out, "Agent running", seen);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double before = cpu_seconds(c.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double used = cpu_seconds(c.pid) - before;
    stop(c);
    state.counters["cpu_ms_per_10s"] = used * 1000.0;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
