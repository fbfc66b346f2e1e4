/*
 * Resolves the agent's home and the paths below it, reads the agent configuration, and attaches
 * the log handlers. load_config starts from the AgentConfig defaults and overlays the
 * environment's values. It then applies each entry that the settings file loader reports, and
 * finally falls back to the host name for the device id.
 */
#include "agent/config.h"

#include <cstdlib>
#include <memory>

#include "common/agent_home.h"
#include "common/environment.h"
#include "common/logging.h"
#include "common/settings_file.h"
#include "platform/system_info.h"

namespace agent {
namespace fs = std::filesystem;

namespace {

// Read while the program loads, before any settings file can add to the environment.
const std::string g_dashboard_url = [] {
  // Runs during static initialisation, so the value is fixed before main runs and later changes to
  // the environment are never seen.
  const char* value = std::getenv("HALVEX_DASHBOARD_URL");
  return std::string(value ? value : DASHBOARD_URL_DEFAULT);
}();

// The first variable that does not parse is the one reported.
long long env_interval(const char* name, long long fallback,
                       std::optional<ConfigError>* interval_error) {
  auto raw = common::env::get(name);
  if (!raw) return fallback;
  auto value = common::parse_decimal(*raw);
  if (!value) {
    // Only the first unparsable variable is recorded. The fallback, which is the record's default,
    // is returned either way, so a bad value never stops the load.
    if (interval_error && !*interval_error) {
      interval_error->emplace(std::string(name) + " must be a whole number of seconds, not '" +
                              *raw + "'");
    }
    return fallback;
  }
  return *value;
}

}  // namespace

// Each path is rebuilt from agent_home on every call.
fs::path CONFIG_DIR() { return common::agent_home(); }
fs::path ENV_FILE() { return CONFIG_DIR() / ".env"; }
fs::path PID_FILE() { return CONFIG_DIR() / "agent.pid"; }
fs::path LOG_DIR() { return CONFIG_DIR() / "logs"; }
fs::path DATA_DIR() { return CONFIG_DIR() / "data"; }
fs::path FEED_DIR() { return DATA_DIR() / "feeds"; }
fs::path UPDATE_DIR() { return CONFIG_DIR() / "updates"; }
fs::path ENDPOINT_HOME() { return CONFIG_DIR() / "endpoint"; }

const std::string& DASHBOARD_URL() { return g_dashboard_url; }

AgentConfig load_config(std::optional<ConfigError>* interval_error) {
  return load_config(ENV_FILE(), interval_error);
}

AgentConfig load_config(const fs::path& env_file, std::optional<ConfigError>* interval_error) {
  AgentConfig config;
  auto text = [](const char* name, std::string& field) {
    if (auto value = common::env::get(name)) field = *value;
  };
  text("HALVEX_API_URL", config.api_url);
  text("HALVEX_DEVICE_TOKEN", config.device_token);
  text("HALVEX_DEVICE_ID", config.device_id);
  text("HALVEX_TENANT_ID", config.tenant_id);
  text("HALVEX_LOG_LEVEL", config.log_level);
  config.scan_interval = env_interval("HALVEX_SCAN_INTERVAL", config.scan_interval, interval_error);
  config.monitor_interval =
      env_interval("HALVEX_MONITOR_INTERVAL", config.monitor_interval, interval_error);

  // Entries the loader reports overwrite the environment's values. A non-numeric interval here is
  // skipped silently and never reaches interval_error.
  common::load_settings_file(env_file, [&](const common::SettingsEntry& e) {
    if (e.key == "HALVEX_API_URL")
      config.api_url = e.value;
    else if (e.key == "HALVEX_DEVICE_TOKEN")
      config.device_token = e.value;
    else if (e.key == "HALVEX_DEVICE_ID")
      config.device_id = e.value;
    else if (e.key == "HALVEX_TENANT_ID")
      config.tenant_id = e.value;
    else if (e.key == "HALVEX_LOG_LEVEL")
      config.log_level = e.value;
    else if (e.key == "HALVEX_SCAN_INTERVAL") {
      if (auto v = common::parse_decimal(e.value)) config.scan_interval = *v;
    } else if (e.key == "HALVEX_MONITOR_INTERVAL") {
      if (auto v = common::parse_decimal(e.value)) config.monitor_interval = *v;
    }
  });

  // Checked last, so a device id from either source wins over the host name.
  if (config.device_id.empty()) config.device_id = platform::host_name();
  return config;
}

void setup_logging(const std::string& level) {
  namespace lg = common::logging;
  static bool attached = false;
  // Later calls return at once. attached is set only after both handlers are added, and the file
  // handler is built before either is added. A throw from making the directory or opening the file
  // therefore leaves nothing attached, and a later call tries again.
  if (attached) return;
  fs::create_directories(LOG_DIR());
  auto file = std::make_unique<lg::RotatingFileHandler>(LOG_DIR() / "unified_agent.log",
                                                        lg::Level::DEBUG, lg::Layout::Agent);
  lg::set_root_level(lg::parse_level(level));
  lg::add_handler(std::make_unique<lg::ConsoleHandler>(lg::Level::INFO, lg::Layout::Agent));
  lg::add_handler(std::move(file));
  attached = true;
}

}  // namespace agent
