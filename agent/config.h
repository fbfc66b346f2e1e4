// The agent layer of the configuration: the agent home and its files, the agent settings file,
// the agent configuration record and the agent log set-up.
//
// `load_config` and `setup_logging` run on the main thread before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/agent_home.h"

namespace agent {

inline constexpr const char* API_URL_DEFAULT = common::API_URL_DEFAULT;
inline constexpr const char* DASHBOARD_URL_DEFAULT = "https://app.halvexcybersecurity.com";

// The agent home and what lies below it. The home is taken from the user's home directory the
// first time it is asked for and kept for the rest of the process.
std::filesystem::path CONFIG_DIR();
std::filesystem::path ENV_FILE();
std::filesystem::path PID_FILE();
std::filesystem::path LOG_DIR();
std::filesystem::path DATA_DIR();
std::filesystem::path FEED_DIR();
std::filesystem::path UPDATE_DIR();
std::filesystem::path ENDPOINT_HOME();

// HALVEX_DASHBOARD_URL as the environment held it when the program loaded, else the default.
const std::string& DASHBOARD_URL();

struct AgentConfig {
  std::string api_url = API_URL_DEFAULT;
  std::string device_token;
  std::string device_id;
  std::string tenant_id;
  std::string log_level = "INFO";
  long long scan_interval = 60;
  long long monitor_interval = 30;
};

// An interval variable of the process environment that is not a whole number.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the record from the environment, then fills in from the agent settings file what the
// environment lacks (setting those variables too); `device_id` falls back to the host name.
// Never throws for a value: a non-integer interval in the process environment leaves the default
// in the record and is described in `*interval_error` (when given). Only a run refuses to start
// over it; the one-shot commands do not need the intervals.
AgentConfig load_config(std::optional<ConfigError>* interval_error = nullptr);
AgentConfig load_config(const std::filesystem::path& env_file,
                        std::optional<ConfigError>* interval_error = nullptr);

// Attaches the agent's console (INFO, standard error) and rotating file (DEBUG,
// LOG_DIR/"unified_agent.log") handlers to the root logger, once per process. Throws when the
// directory cannot be made or the file cannot be opened.
void setup_logging(const std::string& level);

}  // namespace agent
