// Quarantine and lure detection: at every check it looks for three traces of the ways attackers
// get code run on a Mac, and raises an alert for each:
//   1. an executable or application bundle directly in the user's Downloads or Desktop folder,
//      or in /Applications, that lacks the quarantine attribute (`xattr -p
//      com.apple.quarantine` fails): a Gatekeeper bypass;
//   2. a process whose command line decodes data and pipes it into a shell, or downloads and
//      pipes into a shell (the ClickFix lure);
//   3. an "osascript" process whose command line asks for a password in a dialog.
// Each folder entry is examined once in the life of the agent, whatever the outcome; each pid is
// reported once, by rule 2 or rule 3.
//
// Threads: the two sets are touched only by the thread that calls `check` or `finish_check`
// (the loop thread), one call at a time. The folder listing, the process pass and the `xattr`
// commands (up to 5 seconds each) touch no state of the monitor: the runtime runs them as worker
// jobs. Failures: a missing folder is skipped, one that refuses access loses the rest of its
// entries for this check; a process that cannot be examined is skipped; an `xattr` that is
// missing or times out ends the whole check with an exception (rules 2 and 3 then wait for the
// next check).
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/macos_rules.h"
#include "platform/process_table.h"

namespace endpoint::monitor {

inline constexpr std::array<std::string_view, 3> EXECUTABLE_SUFFIXES = {".app", ".command", ".sh"};
inline constexpr std::chrono::seconds XATTR_TIMEOUT{5};
inline constexpr std::size_t CMDLINE_DETAIL_CHARS = 500;

// A running process as the lure rules see it.
struct ProcessFacts {
  int pid = 0;
  std::optional<std::string> name;
  std::string command_line;  // the arguments joined with single blanks; "" when refused
};

// What the blocking part of a check collected before any attribute command.
struct GatekeeperScan {
  std::vector<std::string> candidates;  // folder entries to examine, in folder and listing order
  std::vector<ProcessFacts> processes;
};

// Outcomes of the attribute commands, in candidate order; the command stops at the first one that
// is missing or times out, which is then the last entry with `failed` set.
struct QuarantineProbe {
  std::string path;
  bool quarantined = false;
  bool failed = false;
};

class GatekeeperMonitor {
 public:
  struct Options {
    // Downloads, Desktop (below the home directory), /Applications, in this order.
    std::vector<std::filesystem::path> watch_dirs;
    platform::ProcessTable::Options process_table;
  };
  // The watch folders below `home` (made absolute) and the system's process table.
  static Options default_options(const std::filesystem::path& home);

  // The default takes the home directory now.
  explicit GatekeeperMonitor(AlertManager& alerts);
  GatekeeperMonitor(AlertManager& alerts, Options options);

  void check();
  // The same, with the blocking parts run as jobs of `workers` and awaited here.
  asio::awaitable<void> check_async(asio::thread_pool& workers);

  // The stages of a check. `scan` (any thread, one at a time) lists the folders and walks the
  // processes; `unexamined` drops the entries already examined; `probe` (any thread) runs the
  // attribute commands; `finish_check` records the examined entries, raises the alerts of rule 1,
  // throws when a probe failed, then applies rules 2 and 3.
  GatekeeperScan scan() const;
  std::vector<std::string> unexamined(const std::vector<std::string>& candidates) const;
  // With `abandoned` set (the awaiting check was cancelled), no further command is started.
  static std::vector<QuarantineProbe> probe(const std::vector<std::string>& paths,
                                            const std::atomic<bool>* abandoned = nullptr);
  void finish_check(const std::vector<QuarantineProbe>& probes,
                    const std::vector<ProcessFacts>& processes);

  // Entries of one folder that a check would examine, in listing order (exposed for tests).
  static std::vector<std::string> folder_candidates(const std::filesystem::path& folder);

 private:
  // The process table, shared with a scan job that may outlive a stop.
  struct Processes {
    std::mutex turn;
    platform::ProcessTable table;
    explicit Processes(platform::ProcessTable::Options options) : table(std::move(options)) {}
  };
  static GatekeeperScan scan_with(const std::vector<std::filesystem::path>& dirs,
                                  Processes& processes);
  void check_clickfix_patterns(const std::vector<ProcessFacts>& processes);
  void check_osascript_phishing(const std::vector<ProcessFacts>& processes);

  AlertManager& alerts_;
  const std::vector<std::filesystem::path> watch_dirs_;
  std::shared_ptr<Processes> processes_;
  std::set<std::string> checked_files_;
  std::unordered_set<int> alerted_pids_;
};

}  // namespace endpoint::monitor
