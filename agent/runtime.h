// UnifiedAgent, the agent runtime: it builds every monitor and cloud task of a run, keeps them
// going at their intervals on the one event loop, and stops them.
//
// Protection does not wait for the feed hosts: the initial feed load runs on a worker while the
// endpoint monitors start and the first scans run; `start` announces the run once both are
// ready. Every task takes its first turn in creation order once `start` hands the loop back, so
// the first alert flush stores what the first scans found.
//
// Threads: `start`, `stop` and every task run on the loop thread, and so do the monitors'
// scan/check operations, one at a time. Blocking work (feed loads, the network scan, the alert
// flush, HTTP calls) is awaited on the loop's worker pool. `running_`, `tasks_` and
// `active_monitors_` are touched only on the loop thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/network/scanner.h"
#include "agent/resource_budget.h"
#include "agent/update.h"
#include "common/logging.h"
#include "common/loop.h"
#include "endpoint/cloud/forwarder.h"
#include "endpoint/event_log.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/file_integrity.h"
#include "endpoint/monitor/macos_monitors.h"
#include "endpoint/monitor/network_monitor.h"
#include "endpoint/monitor/process_monitor.h"
#include "endpoint/monitor/process_snapshot.h"
#include "endpoint/monitor/ransomware_monitor.h"

namespace agent {

class UnifiedAgent {
 public:
  // Records the start time; nothing else happens until `start`. `update_period` is the pause
  // before each update check of the hourly task (tests shorten it).
  UnifiedAgent(AgentConfig& config, bool dry_run, common::EventLoop& loop,
               std::chrono::seconds update_period = UPDATE_CHECK_PERIOD);
  UnifiedAgent(const UnifiedAgent&) = delete;
  UnifiedAgent& operator=(const UnifiedAgent&) = delete;

  // Starts everything, then returns once every task has ended (after `stop`).
  asio::awaitable<void> start();

  // Cancels every task, abandons the feed and update downloads, stops the event-driven monitors
  // and the forwarder, logs the uptime. Nothing starts afterwards, also when the stop comes while
  // `start` still waits for the initial feed load. Loop thread; only the first call acts.
  void stop();

  // Asked by blocking work on the workers (the update download): true once `stop` has begun.
  // Any thread.
  std::function<bool()> stop_question() const {
    return [flag = stopping_] { return flag->load(); };
  }

  // Called once on the loop thread when `start` has started everything (right after the
  // "Agent running" line), so that a front end can show the final monitor count. Set before
  // `start`.
  void on_started(std::function<void()> callback) { on_started_ = std::move(callback); }

  bool running() const { return running_; }
  const std::vector<std::string>& active_monitors() const { return active_monitors_; }
  std::size_t task_count() const { return tasks_.size(); }
  // The alert manager every endpoint monitor reports to, once endpoint monitoring started.
  endpoint::monitor::AlertManager* alert_manager() const { return alert_manager_.get(); }
  // The network scanner once `start` has created it (for the heartbeat's blocklist_stats).
  const network::NetworkScanner* network_scanner() const { return network_scanner_.get(); }

 private:
  using Operation = std::function<void()>;

  // Runs `fn` on the loop thread every `interval` seconds, starting at once; a failure is logged
  // as "<name> error" on "halvex.<name>" and the task goes on.
  asio::awaitable<void> run_periodic(std::string name, Operation fn, long long interval);

  void start_endpoint_monitors();
  // On macOS: the authentication log, quarantine, privacy permission and posture monitors.
  void start_macos_monitors();
  // Like run_periodic for an operation that awaits its blocking work on the worker pool.
  using AsyncOperation = std::function<asio::awaitable<void>()>;
  asio::awaitable<void> run_periodic_async(std::string name, AsyncOperation fn, long long interval);
  void start_forwarder();
  // The local event log, unless HALVEX_EVENT_LOG is "off"; a failure is logged and the run goes on.
  void open_event_log();
  // Every task is created here; after a stop nothing new is created.
  void spawn_task(std::string name, asio::awaitable<void> task);
  // A task's first step: it yields the loop, so that tasks take their first turns in creation
  // order once `start` has created them all.
  asio::awaitable<void> first_turn();

  // The initial feed load on a worker; its end is handed back to the loop.
  void start_initial_feed_load();
  void initial_feed_load_ended(const std::string& failure);
  // Resumes once the initial feed load has ended, or at a stop.
  asio::awaitable<void> initial_feed_load_done();

  // Flushes the alert manager on a worker thread at once, then every 60 seconds; a failure is
  // logged at DEBUG and the next flush tries again with the alerts kept.
  asio::awaitable<void> run_alert_flush();
  // Raises "Agent terminated unexpectedly" when the run before this one ended without its clean
  // stop, then records this run as alive; loop thread, once the alert manager exists.
  void report_unclean_end();
  // Records this run as alive now (`clean_stop` false) or as stopped cleanly.
  void record_run(bool clean_stop);
  // One flush on a worker thread, waited for on the loop thread (stop).
  void flush_alerts_at_stop();
  // The network scan every scan interval, at once and again as soon as the initial feed load has
  // ended; the feed refresh check every hour after that load.
  asio::awaitable<void> run_network_scan();
  asio::awaitable<void> run_network_feed_updates();
  // Hands the findings of one scan on; in a dry run it only logs their number.
  asio::awaitable<void> forward_findings(std::vector<network::NetworkFinding> findings);
  // Tells the cloud every 60 seconds that the agent is alive (first beat after 60 seconds).
  asio::awaitable<void> run_heartbeat();

  // Outside a dry run: one update check at once, beside the start of the monitors (its result
  // is not acted upon, as ever at start-up), then a check every `update_period_` after it; once
  // one of those installs an update, puts everything held in memory on disk and restarts into
  // it.
  asio::awaitable<void> run_auto_update();
  // What an exec would lose is put on disk first: the file watchers stop, the alert manager
  // flushes into the alert store, and the forwarder's buffer goes to its offline queue without
  // touching the network (the restarted agent drains the queue). Loop thread.
  void prepare_for_restart();
  void hand_forwarder_to_offline_queue();
  // Stops the two file watchers, then stores what the alert manager holds (stop and restart).
  void stop_watchers_and_store_alerts();

  // Checks the agent's own memory and CPU against its budget at once and then every minute.
  asio::awaitable<void> run_resource_budget();
  // What the parts hold, for the budget's WARNING; loop thread.
  std::vector<ResourceHolder> resource_holders() const;

  // An interval below one second is raised to one, with a WARNING naming its variable.
  long long effective_interval(const char* variable, long long seconds);

  AgentConfig& config;
  const bool dry_run;
  common::EventLoop& loop_;
  common::logging::Logger& log_;
  bool running_ = false;
  bool stopped_ = false;
  // Set by `stop`; shared with worker jobs that may outlive the runtime.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  common::TaskGroup tasks_;
  const std::chrono::system_clock::time_point start_time_;
  std::vector<std::string> active_monitors_;
  // Shared with the worker jobs, which may outlive a stop.
  std::shared_ptr<network::NetworkScanner> network_scanner_;
  bool initial_load_done_ = false;
  // Waits that end when the initial load ends (or at a stop); both only ever cancelled.
  asio::steady_timer initial_load_wake_;
  // The network scan's pause, cut short when the initial load ends.
  asio::steady_timer scan_pause_;
  long long scan_interval_ = 60;
  long long monitor_interval_ = 30;
  const std::chrono::seconds update_period_;
  // Shared with the scan jobs, which may outlive a stop; declared before the alert manager, which
  // writes to it.
  std::shared_ptr<endpoint::EventLog> event_log_;
  std::unique_ptr<endpoint::monitor::AlertManager> alert_manager_;
  std::unique_ptr<endpoint::monitor::ProcessSnapshots> process_snapshots_;
  std::unique_ptr<endpoint::monitor::ProcessMonitor> process_monitor_;
  std::unique_ptr<endpoint::monitor::NetworkMonitor> network_monitor_;
  // Event-driven monitors, kept for `stop`; they hold *alert_manager_, so they go first.
  std::unique_ptr<endpoint::monitor::FileIntegrityMonitor> fim_;
  std::unique_ptr<endpoint::monitor::RansomwareMonitor> ransomware_mon_;
  // Built only when the run-time system is "Darwin"; they hold *alert_manager_ too.
  std::unique_ptr<endpoint::monitor::MacOSMonitors> macos_monitors_;
  // Held by each alert flush for its whole run, so that the one at stop follows one in progress.
  std::mutex alert_flush_turn_;

  // The process's forwarder, set only when this runtime started it.
  endpoint::cloud::CloudForwarder* forwarder_ = nullptr;
  std::function<void()> on_started_;
};

}  // namespace agent
