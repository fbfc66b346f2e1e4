/*
 * Runs the eight posture checks of a Mac through host commands and the XProtect version file, and
 * turns their results into alerts. A check has three steps: `begin_check` gates on the clock,
 * `run_checks` collects results on any thread without touching the monitor, and `finish_check`
 * updates the alerted set and emits. `check` runs all three inline; `check_async` runs the middle
 * step as a worker job and flags it abandoned when the wait is cancelled.
 */
#include "endpoint/monitor/macos_health.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/loop.h"
#include "common/plist.h"
#include "platform/host_command.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

// Trimmed from both ends of command output by `run`, so "  Enabled.\n" reads as "Enabled.".
constexpr std::string_view BLANKS = " \t\r\n\v\f";

HealthCheck result(std::string name, bool passed, std::string detail, std::string fix) {
  return {std::move(name), passed, std::move(detail), std::move(fix)};
}

// One check, confined: whatever goes wrong inside it gives its "Check failed" record.
template <typename F>
HealthCheck confined(const char* name, F&& run_check) {
  try {
    HealthCheck out = run_check();
    // The name given here replaces any name the check set, so each record carries the key that
    // `finish_check` files its alert state under.
    out.name = name;
    return out;
  } catch (...) {
    // An empty `passed` tells `finish_check` to leave this check's alert state as it was.
    return {name, std::nullopt, "Check failed", ""};
  }
}

}  // namespace

HealthCheck xprotect_check(const std::filesystem::path& version_plist, double now) {
  std::error_code ec;
  // The error_code form keeps an access error from throwing; any such error reads as "not found".
  if (!std::filesystem::exists(version_plist, ec)) {
    return result("xprotect", false, "XProtect not found", "Update macOS");
  }
  try {
    const auto written = std::filesystem::last_write_time(version_plist);
    const double modified =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    const std::string version =
        common::plist::file_dictionary_string(version_plist, "CFBundleShortVersionString")
            .value_or("unknown");
    // Example: written at 1,000,000 with `now` at 2,209,600 gives 14.0 days, which fails because
    // the limit is strict.
    const double age_days = (now - modified) / 86400.0;
    char age[64];
    std::snprintf(age, sizeof age, "%.0f", age_days);  // halves go to the even number
    return result("xprotect", age_days < XPROTECT_MAX_AGE_DAYS,
                  "XProtect v" + version + ", " + age + " days old",
                  "Software Update should auto-update XProtect");
  } catch (const std::exception&) {
    // `last_write_time` without an error_code and the plist reader can throw; either gives a
    // failed check, not a "Check failed" one.
    return result("xprotect", false, "Could not read XProtect version", "Update macOS");
  }
}

double MacOSHealthMonitor::wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MacOSHealthMonitor::MacOSHealthMonitor(AlertManager& alerts, Options options)
    : alerts_(alerts),
      xprotect_plist_(std::move(options.xprotect_plist)),
      clock_(std::move(options.clock)) {}

std::string MacOSHealthMonitor::run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) {
  auto output = platform::command_output(argv, timeout);
  // A missing command or a time-out gives "", which fails each check that reads command output.
  if (!output) return {};
  const auto first = output->find_first_not_of(BLANKS);
  if (first == std::string::npos) return {};
  const auto last = output->find_last_not_of(BLANKS);
  return output->substr(first, last - first + 1);
}

bool MacOSHealthMonitor::begin_check() {
  const double now = clock_();
  // Example: after a run at 10,000, calls return false until the clock reads 13,600; with
  // `last_check_` starting at 0, the first call runs only once the clock reads at least 3600.
  if (now - last_check_ < HEALTH_CHECK_INTERVAL) return false;
  last_check_ = now;
  return true;
}

std::vector<HealthCheck> MacOSHealthMonitor::run_checks(const std::filesystem::path& xprotect_plist,
                                                        double now,
                                                        const std::atomic<bool>* abandoned) {
  std::vector<HealthCheck> results;
  auto add = [&](const char* name, auto&& run_check) {
    // Tested before each check, so a cancelled run returns fewer than eight results.
    if (abandoned && abandoned->load()) return;
    results.push_back(confined(name, run_check));
  };
  add("sip", [] { return sip_check(run({"csrutil", "status"})); });
  add("filevault", [] { return filevault_check(run({"fdesetup", "status"})); });
  add("gatekeeper", [] { return gatekeeper_check(run({"spctl", "--status"})); });
  add("firewall", [] {
    return firewall_check(
        run({"defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"}));
  });
  add("screen_lock", [] {
    const std::string required =
        run({"defaults", "read", "com.apple.screensaver", "askForPassword"});
    const std::string delay =
        run({"defaults", "read", "com.apple.screensaver", "askForPasswordDelay"});
    return screen_lock_check(required, delay);
  });
  // Captures the arguments by reference; they live until `run_checks` returns.
  add("xprotect", [&] { return xprotect_check(xprotect_plist, now); });
  add("ssh_remote", [] { return ssh_remote_check(run({"systemsetup", "-getremotelogin"})); });
  add("auto_updates", [] {
    return auto_updates_check(
        run({"defaults", "read", "/Library/Preferences/com.apple.SoftwareUpdate",
             "AutomaticCheckEnabled"}));
  });
  return results;
}

void MacOSHealthMonitor::finish_check(const std::vector<HealthCheck>& results) {
  for (const HealthCheck& check : results) {
    if (!check.passed) continue;  // failed to run: nothing changes for it
    if (*check.passed) {
      // A pass re-arms the check, so its next failure alerts again.
      alerted_.erase(check.name);
      continue;
    }
    // A check that stays failing is already in the set and raises no second alert.
    if (!alerted_.insert(check.name).second) continue;
    alerts_.emit(
        Alert(Severity::MEDIUM, AlertCategory::SYSTEM, "Security check failed: " + check.name,
              check.detail + ". Fix: " + check.fix, "macos_health",
              ordered_json{{"check", check.name}, {"detail", check.detail}, {"fix", check.fix}},
              std::nullopt, "system-" + check.name));
  }
}

std::vector<HealthCheck> MacOSHealthMonitor::check() {
  if (!begin_check()) return {};
  // `begin_check` has just set `last_check_`, so it is this run's start time.
  auto results = run_checks(xprotect_plist_, last_check_);
  finish_check(results);
  return results;
}

asio::awaitable<std::vector<HealthCheck>> MacOSHealthMonitor::check_async(
    asio::thread_pool& workers) {
  if (!begin_check()) co_return std::vector<HealthCheck>{};
  // A cancelled wait leaves the job running; the flag keeps it from starting more commands.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The job gets copies of the path and the time, so it reads no member of the monitor; the shared
  // flag stays alive as long as the job does.
  auto checks = [plist = xprotect_plist_, now = last_check_, abandoned] {
    return run_checks(plist, now, abandoned.get());
  };
  std::vector<HealthCheck> results;
  try {
    results = co_await common::run_on_worker(workers, std::move(checks));
  } catch (...) {
    // On cancellation or a job error, `finish_check` is skipped and the gate stays closed until
    // the interval has passed.
    abandoned->store(true);
    throw;
  }
  finish_check(results);
  co_return results;
}

}  // namespace endpoint::monitor
