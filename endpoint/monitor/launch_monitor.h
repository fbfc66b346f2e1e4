// The launch monitor: every process the launch watcher reports (see platform/process_launches.h)
// is checked at once against the process monitor's list of tool names, and against the Sigma
// rules (see sigma_alerts.h) as a process_creation event.
//
// Threads: `examine` runs on the watcher's thread (or a test's); `start` and `stop` on the loop
// thread. The rules are read-only after construction.
#pragma once

#include <filesystem>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/process_monitor.h"
#include "endpoint/monitor/sigma_alerts.h"
#include "endpoint/sigma/sigma_rules.h"
#include "platform/process_launches.h"

namespace endpoint::monitor {

class LaunchMonitor {
 public:
  struct Options {
    platform::LaunchWatcher::Options watch;
    bool builtin_rules = true;
    // The user's rules folder; empty: HALVEX_RULES_DIR, else agent home / "rules".
    std::filesystem::path rules_dir;
  };

  LaunchMonitor(AlertManager& alerts, ProcessMonitor& processes)
      : LaunchMonitor(alerts, processes, Options{}) {}
  LaunchMonitor(AlertManager& alerts, ProcessMonitor& processes, Options options);
  ~LaunchMonitor();

  // Starts the watcher; where launches cannot be watched, logs it once and does nothing.
  void start();
  void stop();

  // One launch: the tool names, then every rule of its log source.
  void examine(const platform::ProcessLaunch& launch);

  const sigma::RuleSet& rules() const { return sigma_.rules(); }
  // The rules and their alerts, for the other monitors that feed events to them.
  SigmaAlerts& sigma() { return sigma_; }
  platform::LaunchWatcherStats stats() const { return watcher_.stats(); }

 private:
  ProcessMonitor& processes_;
  common::logging::Logger& log_;
  SigmaAlerts sigma_;
  platform::LaunchWatcher watcher_;
};

// The rule-engine event of one launch (process_creation).
sigma::Event launch_event(const platform::ProcessLaunch& launch);

}  // namespace endpoint::monitor
