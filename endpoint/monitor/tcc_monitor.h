// The privacy permission monitor: it reads the system's and the user's TCC databases (which
// application may use the camera, the microphone, screen capture, accessibility control and the
// protected folders) and compares each with the copy read the previous time. A new grant raises
// an alert (HIGH for a high-risk service, MEDIUM otherwise), and so does a high-risk permission
// that is gone. The first successful read of a database only sets its baseline.
//
// Databases are opened read-only through an SQLite URI for one query and closed at once; they
// are never written. Reading the system database needs Full Disk Access; without it, or while a
// database is locked or damaged, that database is skipped with a DEBUG line and its baseline kept.
//
// Threads: `baseline_` is touched only by the thread that calls `check` or `compare` (the loop
// thread), one call at a time. `read_databases` touches no state: the runtime runs it as a
// worker job, so a locked database never holds the loop.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"

namespace endpoint::monitor {

inline constexpr std::array<std::string_view, 8> HIGH_RISK_SERVICES = {
    "kTCCServiceCamera",
    "kTCCServiceMicrophone",
    "kTCCServiceAccessibility",
    "kTCCServiceScreenCapture",
    "kTCCServiceSystemPolicyAllFiles",
    "kTCCServiceSystemPolicyDesktopFolder",
    "kTCCServiceSystemPolicyDocumentsFolder",
    "kTCCServiceSystemPolicyDownloadsFolder",
};

inline constexpr std::string_view SYSTEM_TCC_DB =
    "/Library/Application Support/com.apple.TCC/TCC.db";
inline constexpr std::string_view USER_TCC_DB = "Library/Application Support/com.apple.TCC/TCC.db";
inline constexpr std::int64_t TCC_AUTH_GRANTED = 2;

// One row of the `access` table as the monitor compares it.
struct TccPermission {
  std::string client;
  std::string service;
  std::int64_t auth_value = 0;
  auto operator<=>(const TccPermission&) const = default;
};
using TccPermissions = std::set<TccPermission>;

// "kTCCServiceCamera" -> "Camera".
std::string short_service_name(std::string_view service);
bool is_high_risk_service(std::string_view service);

// What one check found in one database.
struct TccRead {
  enum class Status { MISSING, UNREADABLE, READ };
  std::filesystem::path path;
  Status status = Status::MISSING;
  TccPermissions permissions;
};

class TCCMonitor {
 public:
  // The system database, then the user's below `home`.
  static std::vector<std::filesystem::path> default_databases(const std::filesystem::path& home);

  // The default examines the system database and the one of the home directory at construction.
  explicit TCCMonitor(AlertManager& alerts);
  TCCMonitor(AlertManager& alerts, std::vector<std::filesystem::path> databases);

  void check();
  // The same, with the databases read as a job of `workers` and awaited here.
  asio::awaitable<void> check_async(asio::thread_pool& workers);

  // The stages of a check: read every database (any thread), then compare with the baselines.
  static std::vector<TccRead> read_databases(const std::vector<std::filesystem::path>& paths);
  void compare(const std::vector<TccRead>& reads);

  // The distinct triples of one database, read-only. Throws common::sqlite::Error when it
  // cannot be opened or queried.
  static TccPermissions read_tcc(const std::filesystem::path& path);

 private:
  AlertManager& alerts_;
  common::logging::Logger& log_;
  const std::vector<std::filesystem::path> databases_;
  std::map<std::string, TccPermissions> baseline_;
};

}  // namespace endpoint::monitor
