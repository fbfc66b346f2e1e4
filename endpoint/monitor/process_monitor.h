// The process monitor: once per monitor interval it looks at every running process and raises an
// alert for a process named like a network attack or coin-mining tool, for CPU use above 80
// percent in three consecutive scans, for a shell holding established remote connections, and
// for a process new since the previous scan that listens on a privileged port. In quarantine mode
// ("kill" or "kill+alert") it kills the processes of the first and third kind before it reports
// them.
//
// A process is known by its pid alone; all state is in memory for the life of the agent.
//
// Threads: `scan` runs on the loop thread, one call at a time; nothing else touches the fields. A
// kill blocks the scan for up to 3 seconds per process, and makes the connection monitor read a
// fresh table afterwards. Failures: a process that vanished or is a zombie is skipped; a failed
// kill is logged and reported as "detected"; a socket table that cannot be read leaves every
// process without connections for that scan (one WARNING per episode) while the patterns that
// need none still run; any other failure escapes `scan` and leaves the previous scan's set of
// pids in place.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/process_snapshot.h"
#include "platform/process_launches.h"

namespace endpoint::monitor {

inline constexpr std::array<std::string_view, 9> SUSPICIOUS_NAMES = {
    "ncat", "nmap", "socat", "xmrig", "minerd", "cgminer", "masscan", "bfgminer", "cpuminer"};
inline constexpr std::array<std::string_view, 6> SHELL_NAMES = {"sh",   "zsh",  "bash",
                                                                "dash", "fish", "tcsh"};
inline constexpr double HIGH_CPU_THRESHOLD = 80.0;
inline constexpr int HIGH_CPU_DURATION_CHECKS = 3;
inline constexpr std::uint16_t PRIVILEGED_PORT_LIMIT = 1024;

class ProcessMonitor {
 public:
  // Reads HALVEX_QUARANTINE_MODE ("alert" when unset) once, here: later changes need a restart.
  ProcessMonitor(AlertManager& alerts, ProcessSnapshots& snapshots);

  void scan();

  // Pattern 1 for a process the launch watcher just saw: once per process (a pid reused by a new
  // process counts as new here), shared with the scan so that neither reports it twice. Any
  // thread.
  void examine_launch(const platform::ProcessLaunch& launch);

  const std::string& quarantine_mode() const { return quarantine_mode_; }

 private:
  // SIGTERM, up to 3 s, then SIGKILL; logs the outcome. True when the process was killed.
  static bool kill_process(int pid, const std::string& name, std::uint64_t start_time);
  // kill_process, then the shared pass is stale.
  bool kill(int pid, const std::string& name, std::uint64_t start_time);

  AlertManager& alerts_;
  ProcessSnapshots& snapshots_;
  common::logging::Logger& log_;
  const std::string quarantine_mode_;
  const bool kill_mode_;
  std::unordered_set<int> known_pids_;
  std::unordered_map<int, int> high_cpu_counts_;
  // Pattern 1 marks, shared with the launch watcher's thread under `suspicious_lock_`: the start
  // time of the process reported and when the mark was set, so that the scan clears only marks
  // older than its pass.
  struct SuspiciousMark {
    std::uint64_t start_time;
    std::chrono::steady_clock::time_point marked;
  };
  std::mutex suspicious_lock_;
  std::unordered_map<int, SuspiciousMark> alerted_suspicious_pids_;
  // Emits the pattern 1 alert (after a kill in quarantine mode).
  void report_suspicious(int pid, const std::string& name, const std::optional<std::string>& exe,
                         const std::optional<std::string>& username, std::uint64_t start_time,
                         bool from_loop);
  std::unordered_set<int> high_cpu_alerted_;
  std::unordered_set<int> reverse_shell_alerted_;
  bool socket_failure_reported_ = false;  // in the current episode of unreadable socket tables
};

}  // namespace endpoint::monitor
