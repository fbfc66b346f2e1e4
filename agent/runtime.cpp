#include "agent/runtime.h"

#include <algorithm>
#include <future>
#include <utility>

#include "agent/heartbeat.h"
#include "agent/version.h"
#include "common/environment.h"
#include "common/json_text.h"
#include "platform/system_info.h"

namespace agent {
namespace {

// The posture checks' result map is for callers that want it; the task drops it.
asio::awaitable<void> run_health_check(endpoint::monitor::MacOSHealthMonitor& monitor,
                                       asio::thread_pool& workers) {
  co_await monitor.check_async(workers);
}

}  // namespace

UnifiedAgent::UnifiedAgent(AgentConfig& config, bool dry_run, common::EventLoop& loop)
    : config(config),
      dry_run(dry_run),
      loop_(loop),
      log_(common::logging::get_logger("halvex.unified")),
      tasks_(loop.io().get_executor(), log_),
      start_time_(std::chrono::system_clock::now()) {}

long long UnifiedAgent::effective_interval(const char* variable, long long seconds) {
  if (seconds >= 1) return seconds;
  log_.warning("%s=%lld is below 1 second; using 1", variable, seconds);
  return 1;
}

asio::awaitable<void> UnifiedAgent::start() {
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
  try {
    // Jobs are named before the co_await: GCC 12 destroys a capturing lambda temporary in a
    // co_await operand twice.
    auto load = [scanner = network_scanner_] { scanner->initial_load(); };
    co_await loop_.run_on_worker(std::move(load));
  } catch (const std::exception& e) {
    log_.warning("Initial feed load failed: %s", e.what());
  }
  tasks_.spawn("network scan", run_network_scan());
  tasks_.spawn("feed refresh", run_network_feed_updates());
  log_.info("Network scanning enabled");

  start_endpoint_monitors();

  if (!dry_run && !config.device_token.empty()) tasks_.spawn("heartbeat", run_heartbeat());

  std::string names;
  for (const auto& name : active_monitors_) names += (names.empty() ? "" : ", ") + name;
  log_.info("Agent running with %zu monitor(s): %s. Press Ctrl+C to stop.", active_monitors_.size(),
            names.c_str());

  co_await tasks_.wait_all();
  if (tasks_.cancelled()) log_.info("Agent tasks cancelled");
}

void UnifiedAgent::start_forwarder() {
  try {
    auto& forwarder = endpoint::cloud::get_forwarder();
    forwarder.start();
    forwarder_ = &forwarder;
    log_.info("Cloud forwarder started");
  } catch (const std::exception& e) {
    log_.warning("Cloud forwarder failed to start: %s", e.what());
  } catch (...) {
    log_.warning("Cloud forwarder failed to start: %s", "unknown failure");
  }
}

void UnifiedAgent::start_endpoint_monitors() {
  fim_.reset();
  ransomware_mon_.reset();
  alert_manager_.reset();
  try {
    alert_manager_ = std::make_unique<endpoint::monitor::AlertManager>();
    // Each monitor is built with *alert_manager_, in this order: process, file integrity,
    // ransomware canaries, connections; then the two watchers start, the periodic tasks are
    // created and the names appended in the same order. The process and connection monitors
    // share one pass over the process table per tick.
    process_snapshots_ = std::make_unique<endpoint::monitor::ProcessSnapshots>();
    process_monitor_ =
        std::make_unique<endpoint::monitor::ProcessMonitor>(*alert_manager_, *process_snapshots_);
    fim_ = std::make_unique<endpoint::monitor::FileIntegrityMonitor>(*alert_manager_);
    ransomware_mon_ = std::make_unique<endpoint::monitor::RansomwareMonitor>(*alert_manager_);
    network_monitor_ =
        std::make_unique<endpoint::monitor::NetworkMonitor>(*alert_manager_, *process_snapshots_);

    fim_->start();
    ransomware_mon_->start();

    Operation scan_processes = [m = process_monitor_.get()] { m->scan(); };
    Operation scan_connections = [m = network_monitor_.get()] { m->scan(); };
    tasks_.spawn("process", run_periodic("process", scan_processes, monitor_interval_));
    tasks_.spawn("endpoint_network",
                 run_periodic("endpoint_network", scan_connections, monitor_interval_));

    for (const char* name :
         {"process_monitor", "file_integrity", "ransomware_monitor", "endpoint_network"}) {
      active_monitors_.push_back(name);
    }

    if (platform::os_name() == "Darwin") start_macos_monitors();

    tasks_.spawn("alert flush", run_alert_flush());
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
  tasks_.spawn("auth", run_periodic_async("auth", auth, monitor_interval_));
  tasks_.spawn("gatekeeper", run_periodic_async("gatekeeper", gatekeeper, monitor_interval_));
  tasks_.spawn("tcc", run_periodic_async("tcc", tcc, 60));
  tasks_.spawn("macos_health", run_periodic_async("macos_health", health, 3600));
  for (const char* name : {"auth_monitor", "gatekeeper_monitor", "tcc_monitor", "macos_health"}) {
    active_monitors_.push_back(name);
  }
}

asio::awaitable<void> UnifiedAgent::run_alert_flush() {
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

asio::awaitable<void> UnifiedAgent::run_network_scan() {
  while (running_) {
    std::exception_ptr failure;
    try {
      auto scan = [scanner = network_scanner_] { return scanner->scan(); };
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
    co_await common::pause_seconds(scan_interval_);
  }
}

asio::awaitable<void> UnifiedAgent::run_network_feed_updates() {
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
  // A task spawned from the loop thread starts inline; the first run waits until `start` has
  // built every monitor and handed the loop back, so it comes after the "Agent running" line.
  co_await asio::post(loop_.io(), asio::use_awaitable);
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

asio::awaitable<void> UnifiedAgent::run_periodic_async(std::string name, AsyncOperation fn,
                                                       long long interval) {
  auto& task_log = common::logging::get_logger("halvex." + name);
  co_await asio::post(loop_.io(), asio::use_awaitable);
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
  running_ = false;
  tasks_.cancel_all();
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
  if (auto* forwarder = std::exchange(forwarder_, nullptr)) {
    try {
      forwarder->stop();  // its final flush sends or queues what is left
    } catch (...) {
    }
  }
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

}  // namespace agent
