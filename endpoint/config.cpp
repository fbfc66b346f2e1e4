/*
 * Builds the endpoint's directories and settings once per process from the environment, after
 * loading the endpoint .env file into it, and creates both directories. configured_data_dir works
 * out the same DATA_DIR by reading the file itself, without touching the environment or disk.
 */
#include "endpoint/config.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "common/agent_home.h"
#include "common/environment.h"
#include "common/settings_file.h"

namespace endpoint {
namespace {

struct Records {
  Paths paths;
  Settings settings;
};

std::string env_or(const char* name, const std::string& fallback) {
  auto value = common::env::get(name);
  return value ? *value : fallback;
}

const Records& records() {
  // A function-local static is initialized once, even with concurrent callers, so the load and
  // directory creation happen on the first call of paths() or settings().
  static const Records r = [] {
    // Loaded before any env_or call, so the file's values fill in what the environment lacks.
    common::load_settings_file(endpoint_home() / ".env");
    Records out;
    out.paths.LOGS_DIR = env_or("HALVEX_ENDPOINT_LOGS", (endpoint_home() / "logs").string());
    out.paths.DATA_DIR = env_or("HALVEX_ENDPOINT_DATA", (endpoint_home() / "data").string());
    out.settings.LOG_LEVEL = env_or("HALVEX_LOG_LEVEL", "INFO");
    out.settings.API_URL = env_or("HALVEX_API_URL", common::API_URL_DEFAULT);
    out.settings.DEVICE_TOKEN = env_or("HALVEX_DEVICE_TOKEN", "");
    out.settings.DEVICE_ID = env_or("HALVEX_DEVICE_ID", "");
    std::filesystem::create_directories(out.paths.LOGS_DIR);
    std::filesystem::create_directories(out.paths.DATA_DIR);
    return out;
  }();
  return r;
}

}  // namespace

std::filesystem::path endpoint_home() { return common::agent_home() / "endpoint"; }

const Paths& paths() { return records().paths; }
const Settings& settings() { return records().settings; }

std::filesystem::path configured_data_dir() {
  // The environment is checked first, since in records() the loaded file only fills missing
  // values.
  if (auto value = common::env::get("HALVEX_ENDPOINT_DATA")) return *value;
  std::ifstream in(endpoint_home() / ".env", std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file's first entry of a key is the one that loading it applies.
    for (const auto& entry : common::parse_settings(text)) {
      if (entry.key == "HALVEX_ENDPOINT_DATA") return entry.value;
    }
  }
  return endpoint_home() / "data";
}

}  // namespace endpoint
