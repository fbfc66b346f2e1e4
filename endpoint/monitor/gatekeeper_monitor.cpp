/*
 * Finds executables in the watch folders that lack the quarantine attribute, and finds running
 * processes whose command lines decode and pipe, or show an osascript password prompt. A check
 * flows through `scan` (folder listing plus a process-table snapshot), `unexamined`, `probe` (one
 * `xattr` run per path) and `finish_check`, which raises the alerts. `check` runs every stage on
 * the calling thread; `check_async` runs `scan` and `probe` as worker jobs and the rest on the
 * awaiting thread. `checked_files_` and `alerted_pids_` persist across checks, so each path is
 * probed once and each pid alerts once.
 */
#include "endpoint/monitor/gatekeeper_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/loop.h"
#include "common/utf8.h"
#include "platform/host_command.h"
#include "platform/system_info.h"

namespace endpoint::monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Separates a refusal (EACCES or EPERM), which stops the folder's listing, from other status
// errors such as a dangling link, which only make the entry count as not regular.
bool refused(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Joins with single spaces and gives "" when the arguments are absent, e.g. {"sh","-c","x"} -> "sh
// -c x". The address comparison puts a separator before every element but the first, even when
// values repeat.
std::string join_arguments(const std::optional<std::vector<std::string>>& arguments) {
  std::string out;
  if (!arguments) return out;
  for (const auto& argument : *arguments) {
    if (&argument != &arguments->front()) out += ' ';
    out += argument;
  }
  return out;
}

}  // namespace

// When `absolute` fails, `home` is used as it was given.
GatekeeperMonitor::Options GatekeeperMonitor::default_options(const fs::path& home) {
  std::error_code ec;
  fs::path base = fs::absolute(home, ec);
  if (ec) base = home;
  // Absolute, so a path handed to `xattr` never begins with "-".
  return {.watch_dirs = {base / "Downloads", base / "Desktop", "/Applications"},
          .process_table = {}};
}

GatekeeperMonitor::GatekeeperMonitor(AlertManager& alerts)
    : GatekeeperMonitor(alerts, default_options(platform::home_directory())) {}

GatekeeperMonitor::GatekeeperMonitor(AlertManager& alerts, Options options)
    : alerts_(alerts),
      watch_dirs_(std::move(options.watch_dirs)),
      processes_(std::make_shared<Processes>(std::move(options.process_table))) {}

// Keeps entries that are regular files (judged by a link's target) or whose path ends in ".app",
// provided `access` grants execute or the suffix is listed. A ".app" directory usually passes
// `access`, since X_OK on a directory tests search permission.
std::vector<std::string> GatekeeperMonitor::folder_candidates(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be listed (refused access above all) gives nothing this time.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // refused or vanished: the rest of this folder waits for the next check
    const fs::path& path = it->path();
    std::string text = path.string();
    std::error_code status_ec;
    const fs::file_status status = fs::status(path, status_ec);  // a link counts by its target
    // Any other status error leaves `regular` false, so the entry is kept only if its name ends in
    // ".app".
    if (status_ec && refused(status_ec)) break;  // the rest of this folder waits for next time
    const bool regular = !status_ec && fs::is_regular_file(status);
    if (!regular && !text.ends_with(".app")) continue;
    const std::string name = path.filename().string();
    const std::string_view suffix = entry_suffix(name);
    const bool executable_suffix =
        !suffix.empty() && std::find(EXECUTABLE_SUFFIXES.begin(), EXECUTABLE_SUFFIXES.end(),
                                     suffix) != EXECUTABLE_SUFFIXES.end();
    if (::access(text.c_str(), X_OK) != 0 && !executable_suffix) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Static, and touches only its arguments, so a worker job can run it without the monitor.
GatekeeperScan GatekeeperMonitor::scan_with(const std::vector<fs::path>& dirs,
                                            Processes& processes) {
  GatekeeperScan found;
  for (const auto& dir : dirs) {
    auto entries = folder_candidates(dir);
    found.candidates.insert(found.candidates.end(), std::make_move_iterator(entries.begin()),
                            std::make_move_iterator(entries.end()));
  }
  platform::ProcessSnapshot snapshot;
  {
    // The table is shared with worker jobs, and a job whose wait was cancelled may still be
    // running; the mutex lets only one scan use it at a time.
    std::lock_guard one_pass(processes.turn);
    snapshot = processes.table.scan(std::chrono::steady_clock::now());
  }
  found.processes.reserve(snapshot.processes.size());
  for (auto& process : snapshot.processes) {
    if (!process.examinable) continue;
    found.processes.push_back(
        {process.pid, std::move(process.name), join_arguments(process.arguments)});
  }
  return found;
}

GatekeeperScan GatekeeperMonitor::scan() const { return scan_with(watch_dirs_, *processes_); }

// Drops paths already probed and repeats within this list, keeping the first order: ["a","b","a"]
// with "b" checked gives ["a"].
std::vector<std::string> GatekeeperMonitor::unexamined(
    const std::vector<std::string>& candidates) const {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& path : candidates) {
    if (checked_files_.contains(path) || !taken.insert(path).second) continue;
    out.push_back(path);
  }
  return out;
}

// Exit status 0 from `xattr -p` means the attribute is present. A run that gives no result
// (missing command or time-out) is recorded as failed and ends the loop, so later paths are not
// probed in this check.
std::vector<QuarantineProbe> GatekeeperMonitor::probe(const std::vector<std::string>& paths,
                                                      const std::atomic<bool>* abandoned) {
  std::vector<QuarantineProbe> probes;
  for (const auto& path : paths) {
    if (abandoned && abandoned->load()) break;
    // No shell: the path is one argument whatever it holds.
    auto result = platform::run_command({"xattr", "-p", "com.apple.quarantine", path},
                                        XATTR_TIMEOUT, 64 * 1024);
    if (!result) {
      probes.push_back({path, false, true});
      break;
    }
    probes.push_back({path, result->exit_status == 0, false});
  }
  return probes;
}

void GatekeeperMonitor::check() {
  GatekeeperScan found = scan();
  finish_check(probe(unexamined(found.candidates)), found.processes);
}

// The job captures copies of the folder list and the shared process table rather than `this`.
asio::awaitable<void> GatekeeperMonitor::check_async(asio::thread_pool& workers) {
  auto scan_job = [dirs = watch_dirs_, processes = processes_] {
    return scan_with(dirs, *processes);
  };
  const GatekeeperScan found = co_await common::run_on_worker(workers, std::move(scan_job));
  std::vector<std::string> paths = unexamined(found.candidates);
  std::vector<QuarantineProbe> probes;
  // With nothing new to probe, no second worker job is started.
  if (!paths.empty()) {
    // A cancelled wait leaves the job running; the flag keeps it from starting more commands.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto probe_job = [paths = std::move(paths), abandoned] {
      return probe(paths, abandoned.get());
    };
    try {
      probes = co_await common::run_on_worker(workers, std::move(probe_job));
    } catch (...) {
      abandoned->store(true);
      throw;
    }
  }
  finish_check(probes, found.processes);
}

// Each probed path is recorded before any throw, so a failed path is never retried; paths after it
// were not probed and come up again next check. A throw also skips this check's process checks.
void GatekeeperMonitor::finish_check(const std::vector<QuarantineProbe>& probes,
                                     const std::vector<ProcessFacts>& processes) {
  for (const QuarantineProbe& probe : probes) {
    checked_files_.insert(probe.path);
    if (probe.failed) {
      throw std::runtime_error("'xattr' missing or timed out for " +
                               common::utf8::one_line(probe.path));
    }
    if (probe.quarantined) continue;
    const std::string name = fs::path(probe.path).filename().string();
    alerts_.emit(Alert(
        Severity::HIGH, AlertCategory::FILE_INTEGRITY, "Unquarantined executable: " + name,
        probe.path + " missing quarantine attribute (Gatekeeper bypass)", "gatekeeper_monitor",
        ordered_json{{"path", probe.path}, {"fix", "Verify this file is legitimate."}}));
  }
  check_clickfix_patterns(processes);
  check_osascript_phishing(processes);
}

// `alerted_pids_` is shared with the osascript check, so a pid that alerts here is skipped there
// too.
void GatekeeperMonitor::check_clickfix_patterns(const std::vector<ProcessFacts>& processes) {
  for (const ProcessFacts& process : processes) {
    if (alerted_pids_.contains(process.pid)) continue;
    if (!decode_and_pipe_pattern(process.command_line)) continue;
    alerted_pids_.insert(process.pid);
    alerts_.emit(Alert(
        Severity::CRITICAL, AlertCategory::PROCESS, "ClickFix attack: encoded command execution",
        "PID " + std::to_string(process.pid) + " executing decoded/piped command",
        "gatekeeper_monitor",
        ordered_json{{"pid", process.pid},
                     {"cmdline", first_characters(process.command_line, CMDLINE_DETAIL_CHARS)},
                     {"fix", "Kill this process. Likely social engineering attack."}}));
  }
}

// Only processes whose name is exactly "osascript" are considered.
void GatekeeperMonitor::check_osascript_phishing(const std::vector<ProcessFacts>& processes) {
  for (const ProcessFacts& process : processes) {
    if (process.name != "osascript" || alerted_pids_.contains(process.pid)) continue;
    if (!password_dialog_word(process.command_line)) continue;
    alerted_pids_.insert(process.pid);
    alerts_.emit(Alert(
        Severity::CRITICAL, AlertCategory::PROCESS, "Credential phishing via osascript",
        "osascript prompting for password \u2014 macOS stealer technique", "gatekeeper_monitor",
        ordered_json{{"pid", process.pid},
                     {"cmdline", first_characters(process.command_line, CMDLINE_DETAIL_CHARS)},
                     {"fix",
                      "Do NOT enter password. Kill the dialog. Likely AMOS/MacSync/Banshee "
                      "malware."}}));
  }
}

}  // namespace endpoint::monitor
