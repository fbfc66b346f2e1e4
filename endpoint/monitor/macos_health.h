// The security posture checks of a Mac: system integrity protection, FileVault, Gatekeeper, the
// application firewall, the screen lock, the age of the XProtect bundle, remote login and
// automatic update checks. Each failing check raises one alert (with the fixed id
// "system-<check>"), once, until it passes again. The checks run at most once per 3600 seconds.
//
// The checks read host commands (`csrutil`, `fdesetup`, `spctl`, `defaults`, `systemsetup`,
// each bounded by 10 seconds; a missing command or a time-out reads as empty output, which fails
// the check) and XProtect's version property list (XML or binary).
//
// Threads: the gate and the alerted set are touched only by the thread that calls `check`,
// `begin_check` or `finish_check` (the loop thread), one call at a time. `run_checks` touches no
// state: the runtime runs it as a worker job, so the eight commands never hold the loop.
// Failures: one check that fails to run gives a "Check failed" result and leaves its state as it
// was; the other checks still run.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/macos_rules.h"

namespace endpoint::monitor {

inline constexpr double HEALTH_CHECK_INTERVAL = 3600;  // seconds
inline constexpr std::chrono::seconds HEALTH_COMMAND_TIMEOUT{10};
inline constexpr double XPROTECT_MAX_AGE_DAYS = 14;
inline constexpr std::string_view XPROTECT_VERSION_PLIST =
    "/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/version.plist";

// XProtect from its version file: its age at `now` (epoch seconds) and its version string.
HealthCheck xprotect_check(const std::filesystem::path& version_plist, double now);

class MacOSHealthMonitor {
 public:
  // Wall-clock time in seconds since the epoch, with fraction.
  using Clock = std::function<double()>;
  static double wall_clock();

  struct Options {
    std::filesystem::path xprotect_plist = std::filesystem::path(XPROTECT_VERSION_PLIST);
    Clock clock = wall_clock;
  };

  explicit MacOSHealthMonitor(AlertManager& alerts) : MacOSHealthMonitor(alerts, Options{}) {}
  MacOSHealthMonitor(AlertManager& alerts, Options options);

  // Runs the eight checks unless the last run started less than 3600 seconds ago (then returns
  // nothing); raises the alerts of newly failing checks and re-arms those that pass.
  std::vector<HealthCheck> check();
  // The same, with the checks run as a job of `workers` and awaited here.
  asio::awaitable<std::vector<HealthCheck>> check_async(asio::thread_pool& workers);

  // The stages of a check: the gate (false: nothing to do; true: the run starts now), the checks
  // themselves at `now` (any thread), then the alerts.
  bool begin_check();
  // With `abandoned` set (the awaiting check was cancelled), the remaining checks are skipped.
  static std::vector<HealthCheck> run_checks(const std::filesystem::path& xprotect_plist,
                                             double now,
                                             const std::atomic<bool>* abandoned = nullptr);
  void finish_check(const std::vector<HealthCheck>& results);

  // The command runner: trimmed standard output, or "" when the command is missing or times out.
  static std::string run(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = HEALTH_COMMAND_TIMEOUT);

 private:
  AlertManager& alerts_;
  const std::filesystem::path xprotect_plist_;
  Clock clock_;
  double last_check_ = 0;
  std::set<std::string> alerted_;
};

}  // namespace endpoint::monitor
