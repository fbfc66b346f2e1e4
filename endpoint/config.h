// The endpoint layer of the configuration: its directories (`Paths`) and cloud settings
// (`Settings`), each created once per process on first use, after the endpoint settings file has
// filled in what the environment lacks. Never changed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace endpoint {

struct Paths {
  std::filesystem::path LOGS_DIR;
  std::filesystem::path DATA_DIR;
};

struct Settings {
  std::string LOG_LEVEL;
  std::string API_URL;
  std::string DEVICE_TOKEN;
  std::string DEVICE_ID;
};

// The endpoint home: agent home / "endpoint".
std::filesystem::path endpoint_home();

// The process's instances. The first call of either loads endpoint home / ".env" into the
// environment, creates both records and both directories of `Paths`. Thread-safe.
const Paths& paths();
const Settings& settings();

// DATA_DIR as the first use of the endpoint layer makes it (HALVEX_ENDPOINT_DATA from the
// environment, else from the endpoint settings file, else endpoint home / "data"), found without
// loading the file into the environment or creating anything, for readers such as the status
// report. `paths().DATA_DIR` once the records exist.
std::filesystem::path configured_data_dir();

}  // namespace endpoint
