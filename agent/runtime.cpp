#include "agent/runtime.h"

#include "agent/version.h"
#include "common/environment.h"
#include "platform/system_info.h"

namespace agent {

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

  start_endpoint_monitors();

  std::string names;
  for (const auto& name : active_monitors_) names += (names.empty() ? "" : ", ") + name;
  log_.info("Agent running with %zu monitor(s): %s. Press Ctrl+C to stop.", active_monitors_.size(),
            names.c_str());

  co_await tasks_.wait_all();
  if (tasks_.cancelled()) log_.info("Agent tasks cancelled");
}

void UnifiedAgent::start_endpoint_monitors() {}

asio::awaitable<void> UnifiedAgent::run_periodic(std::string name, Operation fn,
                                                 long long interval) {
  auto& task_log = common::logging::get_logger("halvex." + name);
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

void UnifiedAgent::stop() {
  running_ = false;
  tasks_.cancel_all();
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                 start_time_);
  log_.info("Agent stopped (uptime: %llds)", static_cast<long long>(uptime.count()));
}

}  // namespace agent
