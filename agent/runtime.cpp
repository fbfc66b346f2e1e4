#include "agent/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "agent/heartbeat.h"
#include "agent/run_record.h"
#include "agent/version.h"
#include "common/environment.h"
#include "common/json_text.h"
#include "endpoint/ocsf/events.h"
#include "platform/system_info.h"

namespace agent {
namespace {

// The posture checks' result map is for callers that want it; the task drops it.
asio::awaitable<void> run_health_check(endpoint::monitor::MacOSHealthMonitor& monitor,
                                       asio::thread_pool& workers) {
  co_await monitor.check_async(workers);
}

}  // namespace

UnifiedAgent::UnifiedAgent(AgentConfig& config, bool dry_run, common::EventLoop& loop,
                           std::chrono::seconds update_period)
    : config(config),
      dry_run(dry_run),
      loop_(loop),
      log_(common::logging::get_logger("halvex.unified")),
      tasks_(loop.io().get_executor(), log_),
      start_time_(std::chrono::system_clock::now()),
      initial_load_wake_(loop.io(), asio::steady_timer::time_point::max()),
      scan_pause_(loop.io()),
      update_period_(update_period) {}

long long UnifiedAgent::effective_interval(const char* variable, long long seconds) {
  if (seconds >= 1) return seconds;
  log_.warning("%s=%lld is below 1 second; using 1", variable, seconds);
  return 1;
}

asio::awaitable<void> UnifiedAgent::start() {
  // A stop that came first leaves nothing to start.
  if (stopped_) co_return;
  running_ = true;
  log_.info("Starting %s Agent v%s on %s", std::string(APP_NAME).c_str(),
            std::string(VERSION).c_str(), platform::os_name().c_str());

  // The endpoint layer reads its cloud settings from the environment; it must see the agent's.
  common::env::set("HALVEX_DEVICE_TOKEN", config.device_token);
  common::env::set("HALVEX_API_URL", config.api_url);
  common::env::set("HALVEX_DEVICE_ID", config.device_id);

  scan_interval_ = effective_interval("HALVEX_SCAN_INTERVAL", config.scan_interval);
  monitor_interval_ = effective_interval("HALVEX_MONITOR_INTERVAL", config.monitor_interval);

  if (!dry_run && !config.device_token.empty()) start_forwarder();

  network_scanner_ = std::make_shared<network::NetworkScanner>(config);
  active_monitors_.push_back("network_scanning");
  // The feed hosts may be slow or silent; the monitors do not wait for them. The scan needs no
  // feeds for devices and suspicious ports, and remembers only what it reported, so a connection
  // to an address whose list is still loading is flagged by the scan after the load.
  start_initial_feed_load();
  spawn_task("network scan", run_network_scan());
  spawn_task("feed refresh", run_network_feed_updates());
  log_.info("Network scanning enabled");

  start_endpoint_monitors();
  // After the monitors, whose alert manager sets up the endpoint layer first; the first flush and
  // the first scan come later, once `start` hands the loop back.
  open_event_log();

  if (!dry_run && !config.device_token.empty()) spawn_task("heartbeat", run_heartbeat());
  if (!dry_run) spawn_task("update check", run_auto_update());
  spawn_task("resource budget", run_resource_budget());

  // The tasks take their first turns from here on, while the load goes on.
  co_await initial_feed_load_done();
  if (running_) {
    std::string names;
    for (const auto& name : active_monitors_) names += (names.empty() ? "" : ", ") + name;
    log_.info("Agent running with %zu monitor(s): %s. Press Ctrl+C to stop.",
              active_monitors_.size(), names.c_str());
    if (on_started_) on_started_();
  }

  co_await tasks_.wait_all();
  if (tasks_.cancelled()) log_.info("Agent tasks cancelled");
}

void UnifiedAgent::spawn_task(std::string name, asio::awaitable<void> task) {
  if (!running_) return;
  tasks_.spawn(std::move(name), std::move(task));
}

asio::awaitable<void> UnifiedAgent::first_turn() {
  // A task spawned from the loop thread starts inline; this puts it behind the ones created
  // before it.
  co_await asio::post(loop_.io(), asio::use_awaitable);
}

void UnifiedAgent::start_initial_feed_load() {
  // The job holds the scanner, not the runtime: it may outlive a stop. Only the hand-back, which
  // runs on the loop while the runtime lives, touches the runtime.
  auto load = [this, scanner = network_scanner_, &loop = loop_] {
    std::string failure;
    try {
      scanner->initial_load();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    loop.submit([this, failure = std::move(failure)] { initial_feed_load_ended(failure); });
  };
  asio::post(loop_.workers(), std::move(load));
}

void UnifiedAgent::initial_feed_load_ended(const std::string& failure) {
  if (!running_) return;
  if (!failure.empty()) log_.warning("Initial feed load failed: %s", failure.c_str());
  initial_load_done_ = true;
  initial_load_wake_.cancel();
  scan_pause_.cancel();
}

asio::awaitable<void> UnifiedAgent::initial_feed_load_done() {
  while (!initial_load_done_ && running_) {
    asio::error_code ignored;  // the wake-up is a cancellation
    co_await initial_load_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void UnifiedAgent::start_forwarder() {
  try {
    auto& forwarder = endpoint::cloud::get_forwarder();
    forwarder.start();
    forwarder_ = &forwarder;
    if (alert_manager_) alert_manager_->set_forwarder(forwarder_);
    log_.info("Cloud forwarder started");
  } catch (const std::exception& e) {
    log_.warning("Cloud forwarder failed to start: %s", e.what());
  } catch (...) {
    log_.warning("Cloud forwarder failed to start: %s", "unknown failure");
  }
}

void UnifiedAgent::open_event_log() {
  try {
    if (auto path = endpoint::event_log_path()) {
      const auto setting =
          common::env::get(std::string(endpoint::EVENT_LOG_FORMAT_VARIABLE));
      auto format = endpoint::event_log_format(setting);
      if (!format) {
        log_.warning("%s=%s is not a known format (agent, ocsf, ocsf+raw); writing \"agent\"",
                     std::string(endpoint::EVENT_LOG_FORMAT_VARIABLE).c_str(), setting->c_str());
      }
      endpoint::EventLog::Options options;
      options.format = format.value_or(endpoint::EventLogFormat::AGENT);
      options.context = endpoint::local_finding_context(endpoint::settings().DEVICE_ID,
                                                        std::string(VERSION));
      event_log_ = std::make_shared<endpoint::EventLog>(*path, endpoint::settings().DEVICE_ID,
                                                        std::move(options));
      if (alert_manager_) alert_manager_->set_event_log(event_log_.get());
    } else {
      log_.info("Event log off (%s=off)", std::string(endpoint::EVENT_LOG_VARIABLE).c_str());
    }
  } catch (const std::exception& e) {
    log_.warning("Event log unavailable: %s", e.what());
  }
}

void UnifiedAgent::start_endpoint_monitors() {
  fim_.reset();
  ransomware_mon_.reset();
  alert_manager_.reset();
  try {
    alert_manager_ = std::make_unique<endpoint::monitor::AlertManager>();
    // Alerts go to the forwarder this run started, if any: none in a dry run or without a token.
    alert_manager_->set_forwarder(forwarder_);
    // An alert is on disk about a second after its emit, whatever holds the loop meanwhile.
    alert_manager_->start_group_commit();
    report_unclean_end();
    // Each monitor is built with *alert_manager_, in this order: process, file integrity,
    // ransomware canaries, connections; then the two watchers start, the periodic tasks are
    // created and the names appended in the same order. The process and connection monitors
    // share one pass over the process table per tick.
    process_snapshots_ = std::make_unique<endpoint::monitor::ProcessSnapshots>();
    process_monitor_ =
        std::make_unique<endpoint::monitor::ProcessMonitor>(*alert_manager_, *process_snapshots_);
    fim_ = std::make_unique<endpoint::monitor::FileIntegrityMonitor>(
        *alert_manager_,
        std::vector<std::filesystem::path>(endpoint::monitor::CRITICAL_PATHS.begin(),
                                           endpoint::monitor::CRITICAL_PATHS.end()),
        "/Users", endpoint::monitor::wall_clock_seconds,
        endpoint::monitor::default_persistence_config());
    ransomware_mon_ = std::make_unique<endpoint::monitor::RansomwareMonitor>(*alert_manager_);
    network_monitor_ =
        std::make_unique<endpoint::monitor::NetworkMonitor>(*alert_manager_, *process_snapshots_);

    fim_->start();
    ransomware_mon_->start();

    Operation scan_processes = [m = process_monitor_.get()] { m->scan(); };
    Operation scan_connections = [m = network_monitor_.get()] { m->scan(); };
    spawn_task("process", run_periodic("process", scan_processes, monitor_interval_));
    spawn_task("endpoint_network",
               run_periodic("endpoint_network", scan_connections, monitor_interval_));
    if (fim_->watches_persistence()) {
      Operation check_scheduled = [m = fim_.get()] { m->check_scheduled(); };
      spawn_task("persistence", run_periodic("persistence", check_scheduled, monitor_interval_));
    }

    for (const char* name :
         {"process_monitor", "file_integrity", "ransomware_monitor", "endpoint_network"}) {
      active_monitors_.push_back(name);
    }

    if (platform::os_name() == "Darwin") start_macos_monitors();

    spawn_task("alert flush", run_alert_flush());
    const auto endpoint_monitors =
        std::count_if(active_monitors_.begin(), active_monitors_.end(),
                      [](const std::string& name) { return name != "network_scanning"; });
    log_.info("Endpoint monitoring enabled (%d monitors)", static_cast<int>(endpoint_monitors));
  } catch (const std::exception& e) {
    log_.warning("Endpoint monitoring failed to start: %s", e.what());
  } catch (...) {
    log_.warning("Endpoint monitoring failed to start: %s", "unknown failure");
  }
}

void UnifiedAgent::start_macos_monitors() {
  macos_monitors_ = std::make_unique<endpoint::monitor::MacOSMonitors>(*alert_manager_);
  auto* m = macos_monitors_.get();
  auto* workers = &loop_.workers();
  // Their host commands and file reads run on the worker pool, so a slow command holds neither
  // the other monitors nor a stop.
  AsyncOperation auth = [m, workers] { return m->auth.check_async(*workers); };
  AsyncOperation gatekeeper = [m, workers] { return m->gatekeeper.check_async(*workers); };
  AsyncOperation tcc = [m, workers] { return m->tcc.check_async(*workers); };
  AsyncOperation health = [m, workers] { return run_health_check(m->health, *workers); };
  spawn_task("auth", run_periodic_async("auth", auth, monitor_interval_));
  spawn_task("gatekeeper", run_periodic_async("gatekeeper", gatekeeper, monitor_interval_));
  spawn_task("tcc", run_periodic_async("tcc", tcc, 60));
  spawn_task("macos_health", run_periodic_async("macos_health", health, 3600));
  for (const char* name : {"auth_monitor", "gatekeeper_monitor", "tcc_monitor", "macos_health"}) {
    active_monitors_.push_back(name);
  }
}

asio::awaitable<void> UnifiedAgent::run_alert_flush() {
  // Created after the monitors' tasks, so the first flush stores what their first scans found.
  co_await first_turn();
  while (running_) {
    if (alert_manager_) {
      try {
        auto flush = [this] {
          std::lock_guard in_turn(alert_flush_turn_);
          alert_manager_->flush();
        };
        co_await loop_.run_on_worker(std::move(flush));
      } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
        log_.failure(common::logging::Level::DEBUG, std::current_exception(), "Alert flush error");
      }
    }
    co_await common::pause_seconds(60);
  }
}

void UnifiedAgent::report_unclean_end() {
  const auto previous = read_run_record(RUN_RECORD_FILE());
  const pid_t self = ::getpid();
  if (previous && ended_uncleanly(*previous, self)) {
    const double now = endpoint::ocsf::wall_clock_now();
    const auto gap = static_cast<long long>(std::max(0.0, now - previous->last_seen));
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["last_seen"] = previous->last_seen;
    details["gap_seconds"] = gap;
    details["previous_pid"] = previous->pid;
    alert_manager_->emit(endpoint::monitor::Alert(
        endpoint::monitor::Severity::HIGH, endpoint::monitor::AlertCategory::SYSTEM,
        "Agent terminated unexpectedly",
        "The previous run of the agent (PID " + std::to_string(previous->pid) +
            ") ended without a clean stop; it was last seen " + std::to_string(gap) +
            " seconds before this start",
        "agent", std::move(details)));
  }
  record_run(false);
}

void UnifiedAgent::record_run(bool clean_stop) {
  write_run_record(RUN_RECORD_FILE(),
                   RunRecord{::getpid(), endpoint::ocsf::wall_clock_now(), clean_stop});
}

asio::awaitable<void> UnifiedAgent::run_network_scan() {
  co_await first_turn();
  while (running_) {
    const bool lists_loaded = initial_load_done_;
    std::exception_ptr failure;
    try {
      auto scan = [scanner = network_scanner_, event_log = event_log_,
                   device_id = config.device_id] {
        auto findings = scanner->scan();
        if (event_log && !findings.empty()) log_findings(*event_log, findings, device_id);
        return findings;
      };
      auto findings = co_await loop_.run_on_worker(std::move(scan));
      if (!findings.empty()) {
        const std::size_t count = findings.size();
        co_await forward_findings(std::move(findings));
        log_.debug("Network scan: %zu findings", count);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (common::is_cancellation(failure)) std::rethrow_exception(failure);
      log_.failure(common::logging::Level::ERROR, failure, "Network scan error");
    }
    // The lists came in during this scan: the next one checks against them at once.
    if (!lists_loaded && initial_load_done_) continue;
    // Cut short when the initial load ends; a stop cancels it, and the loop then ends.
    scan_pause_.expires_after(
        std::chrono::seconds(std::clamp(scan_interval_, 0LL, 24LL * 366 * 3600)));
    asio::error_code ignored;
    co_await scan_pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> UnifiedAgent::run_network_feed_updates() {
  co_await first_turn();
  // Never beside the initial load: two refreshes of the same lists do not run at once.
  co_await initial_feed_load_done();
  while (running_) {
    co_await common::pause_seconds(3600);
    std::exception_ptr failure;
    try {
      auto update = [scanner = network_scanner_] { scanner->update_feeds_if_needed(); };
      co_await loop_.run_on_worker(std::move(update));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (common::is_cancellation(failure)) std::rethrow_exception(failure);
      log_.failure(common::logging::Level::DEBUG, failure, "Feed update failed");
    }
  }
}

asio::awaitable<void> UnifiedAgent::forward_findings(
    std::vector<network::NetworkFinding> findings) {
  co_await deliver_findings(loop_, config, dry_run, forwarder_, std::move(findings));
}

asio::awaitable<void> UnifiedAgent::run_heartbeat() {
  HeartbeatTask task{.running = [this] { return running_; },
                     .body =
                         [this] {
                           return common::json_text(heartbeat_body(
                               config, active_monitors_, start_time_, network_scanner_.get()));
                         }};
  co_await run_heartbeat_loop(loop_, config, std::move(task));
}

asio::awaitable<void> UnifiedAgent::run_periodic(std::string name, Operation fn,
                                                 long long interval) {
  auto& task_log = common::logging::get_logger("halvex." + name);
  co_await first_turn();
  while (running_) {
    try {
      fn();
    } catch (...) {
      task_log.failure(common::logging::Level::ERROR, std::current_exception(), "%s error",
                       name.c_str());
    }
    co_await common::pause_seconds(interval);
  }
}

asio::awaitable<void> UnifiedAgent::run_auto_update() {
  // The start-up check runs beside the monitors, which never wait for the cloud. What it may
  // install runs from the next restart on.
  try {
    UpdateOptions options;
    options.cancel = stop_question();
    auto check = [&config = config, options] { (void)check_version(config, options); };
    co_await loop_.run_on_worker(std::move(check));
  } catch (...) {
    if (common::is_cancellation(std::current_exception())) throw;
    log_.failure(common::logging::Level::DEBUG, std::current_exception(),
                 "Auto-update check failed");
  }
  while (running_) {
    co_await common::pause(update_period_);
    if (!running_) break;
    std::exception_ptr failure;
    bool installed = false;
    try {
      UpdateOptions options;
      options.cancel = stop_question();
      auto check = [&config = config, options] { return check_version(config, options); };
      installed = co_await loop_.run_on_worker(std::move(check));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (common::is_cancellation(failure)) std::rethrow_exception(failure);
      log_.failure(common::logging::Level::DEBUG, failure, "Auto-update check failed");
      continue;
    }
    if (!installed || !running_) continue;
    log_.info("Update applied — restarting agent");
    running_ = false;
    prepare_for_restart();
    try {
      restart_agent();
    } catch (...) {
      // Everything is on disk and the components are stopped: end the run, so that whatever
      // started the agent can start it again.
      log_.failure(common::logging::Level::ERROR, std::current_exception(), "Restart failed");
      stop();
    }
  }
}

void UnifiedAgent::prepare_for_restart() {
  tasks_.cancel_all();
  stop_watchers_and_store_alerts();
  hand_forwarder_to_offline_queue();
  record_run(true);
}

void UnifiedAgent::stop_watchers_and_store_alerts() {
  // Failures of the watchers' stops are ignored.
  try {
    if (fim_) fim_->stop();
  } catch (...) {
  }
  try {
    if (ransomware_mon_) ransomware_mon_->stop();
  } catch (...) {
  }
  // What was emitted since the last flush is stored now: after the file watchers have stopped,
  // before the forwarder's final flush.
  flush_alerts_at_stop();
}

void UnifiedAgent::hand_forwarder_to_offline_queue() {
  auto* forwarder = std::exchange(forwarder_, nullptr);
  if (!forwarder) return;
  try {
    // No network: the restarted agent drains the queue.
    forwarder->stop_offline();
  } catch (...) {
  }
}

asio::awaitable<void> UnifiedAgent::run_periodic_async(std::string name, AsyncOperation fn,
                                                       long long interval) {
  auto& task_log = common::logging::get_logger("halvex." + name);
  co_await first_turn();
  while (running_) {
    std::exception_ptr failure;
    try {
      co_await fn();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (common::is_cancellation(failure)) std::rethrow_exception(failure);
      task_log.failure(common::logging::Level::ERROR, failure, "%s error", name.c_str());
    }
    co_await common::pause_seconds(interval);
  }
}

void UnifiedAgent::stop() {
  // A signal and a Quit, or two signals, each hand a stop over: the first one stops.
  if (stopped_) return;
  stopping_->store(true);
  running_ = false;
  stopped_ = true;
  tasks_.cancel_all();
  // A feed download may hold its worker for minutes; the process does not wait for it.
  if (network_scanner_) network_scanner_->stop_feed_downloads();
  initial_load_wake_.cancel();
  stop_watchers_and_store_alerts();
  if (auto* forwarder = std::exchange(forwarder_, nullptr)) {
    try {
      forwarder->stop();  // its final flush sends or queues what is left
    } catch (...) {
    }
  }
  // Only a run that got as far as recording itself leaves the clean-stop mark.
  if (alert_manager_) record_run(true);
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                 start_time_);
  log_.info("Agent stopped (uptime: %llds)", static_cast<long long>(uptime.count()));
}

void UnifiedAgent::flush_alerts_at_stop() {
  if (!alert_manager_) return;
  // The loop is held while the flush runs on a worker, as the forwarder's stop holds it.
  std::promise<void> done;
  auto result = done.get_future();
  asio::post(loop_.workers(), [this, &done] {
    try {
      // A periodic flush still running has taken alerts it has yet to hand to the forwarder:
      // this one waits for it, so that the forwarder's final flush carries them too.
      std::lock_guard in_turn(alert_flush_turn_);
      alert_manager_->flush();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  try {
    result.get();
  } catch (...) {
    log_.failure(common::logging::Level::DEBUG, std::current_exception(), "Alert flush error");
  }
}

asio::awaitable<void> UnifiedAgent::run_resource_budget() {
  ResourceBudget budget([this] { return resource_holders(); });
  co_await first_turn();
  while (running_) {
    budget.check();
    // The minute tick also keeps this run's "last seen" for the next start.
    if (alert_manager_) record_run(false);
    co_await common::pause(RESOURCE_CHECK_PERIOD);
  }
}

std::vector<ResourceHolder> UnifiedAgent::resource_holders() const {
  std::vector<ResourceHolder> holders;
  if (network_scanner_) {
    const auto s = network_scanner_->blocklist_stats();
    holders.push_back({"blocklists", s.ip_count + s.cidr_count + s.domain_count, "entries"});
    holders.push_back({"newly registered domains", s.nrd_count, "entries"});
  }
  if (alert_manager_) holders.push_back({"alert buffer", alert_manager_->buffered(), "alerts"});
  if (forwarder_) holders.push_back({"cloud buffer", forwarder_->buffered(), "events"});
  return holders;
}

}  // namespace agent
