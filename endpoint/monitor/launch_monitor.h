// The launch monitor: every process the launch watcher reports (see platform/process_launches.h)
// is checked at once against the process monitor's list of tool names, and against the Sigma
// rules of the agent (its own, compiled in) and of the user (every *.yml file of
// ~/.halvexcybersecurity/rules/, or of the folder HALVEX_RULES_DIR names, read once at start).
//
// A matching rule raises "Sigma: {title}" with the rule's level as severity and its ATT&CK tags
// as ids, once per rule and process. A rule file that cannot be read, or a rule that uses
// something the engine does not support, is skipped with one WARNING naming the file and the
// construct; the other rules load.
//
// Threads: `examine` runs on the watcher's thread (or a test's); `start` and `stop` on the loop
// thread. The rule set is read-only after construction; the alerted set has its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/process_monitor.h"
#include "endpoint/sigma/sigma_rules.h"
#include "platform/process_launches.h"

namespace endpoint::monitor {

// Bytes of a command line carried in an alert's details.
inline constexpr std::size_t ALERT_COMMAND_LINE_LIMIT = 1024;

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

  const sigma::RuleSet& rules() const { return rules_; }
  platform::LaunchWatcherStats stats() const { return watcher_.stats(); }

 private:
  void load_rules(const Options& options);

  AlertManager& alerts_;
  ProcessMonitor& processes_;
  common::logging::Logger& log_;
  sigma::RuleSet rules_;
  platform::LaunchWatcher watcher_;

  struct Key {
    const sigma::Rule* rule;
    int pid;
    std::uint64_t start_time;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.rule) ^ (std::hash<std::uint64_t>()(k.start_time) << 1) ^
             (static_cast<std::size_t>(k.pid) << 7);
    }
  };
  std::mutex alerted_lock_;
  std::unordered_set<Key, KeyHash> alerted_;
};

// The rule-engine event of one launch (process_creation).
sigma::Event launch_event(const platform::ProcessLaunch& launch);

}  // namespace endpoint::monitor
