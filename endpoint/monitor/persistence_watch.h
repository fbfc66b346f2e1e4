// Where attackers persist on Linux as the user: the shell's start-up files, systemd user units
// and timers, XDG autostart entries, cron and at, SSH keys and client files, the dynamic linker's
// preload list and environment files, the user's own bin folders (PATH interception), the X
// session's start-up files and desktop entries; also the shell histories (tampering), executables
// dropped in the temporary folders, and the attributes of every watched file (permissions
// opened to others, modification times set back).
//
// A missing place is watched from its nearest existing parent, so a folder made later is watched
// at once. A text file's last seen content is kept (bounded per file and in total) so that an
// alert lists the lines added and removed; what the lines do sets the severity. At start every
// watched file is compared with the baseline of the previous run and the changes made meanwhile
// are reported with "while_stopped": true; the first run only records. The user's crontab and
// the at queue are read through host commands at the monitor interval.
//
// Threads: construction, `scan_at_start` (before the watcher starts) and `check_scheduled` (the
// loop thread) on the runtime's side; every event on the watcher's dispatch thread, which alone
// then touches the file state. The crontab and at state belong to `check_scheduled` alone.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/persistence_rules.h"
#include "endpoint/monitor/persistence_store.h"
#include "platform/fs_watcher.h"

namespace endpoint::monitor {

// Text files up to this size have their content kept and compared line by line.
inline constexpr std::size_t PERSISTENCE_TEXT_LIMIT = 256 * 1024;
// All kept content together stays below this; beyond it new content is not kept.
inline constexpr std::size_t PERSISTENCE_KEPT_LIMIT = 4 * 1024 * 1024;
inline constexpr std::size_t ALERT_LINE_COUNT = 20;
inline constexpr std::size_t ALERT_LINE_CHARS = 300;
// The temporary folders' subfolders watched at most, per folder.
inline constexpr std::size_t TEMPORARY_SUBDIR_WATCHES = 256;

struct PersistenceConfig {
  std::filesystem::path home;
  std::filesystem::path etc = "/etc";
  std::vector<std::filesystem::path> temporary_dirs = {"/tmp", "/var/tmp", "/dev/shm"};
  // A new executable in the user's bin folders named as one of these folders' commands is HIGH.
  std::vector<std::filesystem::path> command_dirs = {"/usr/bin", "/bin"};
  std::filesystem::path state_file;  // the baseline store ("persistence.db")
  std::vector<std::string> crontab_command = {"crontab", "-l"};
  std::vector<std::string> at_command = {"atq"};
  std::chrono::milliseconds command_timeout{5000};
  // How long a file's events must pause before it is looked at (a write still open, a chmod).
  std::chrono::milliseconds settle_time{500};
};

// This user's places: HOME, /etc and "persistence.db" in the endpoint data directory; nullopt
// where the places are not Linux's (macOS).
std::optional<PersistenceConfig> default_persistence_config();

// The kinds of watched place.
enum class Place {
  SHELL,           // shell start-up files (the user's and /etc's)
  SYSTEMD,         // systemd user units and timers
  AUTOSTART,       // XDG autostart entries
  CRON,            // /etc/crontab, /etc/cron.d, the user's crontab
  AT,              // the at queue
  SSH_KEYS,        // authorized_keys
  SSH_OTHER,       // ~/.ssh/rc and ~/.ssh/config
  PRELOAD,         // /etc/ld.so.preload
  ENVIRONMENT,     // environment.d, .pam_environment
  PATH_DIR,        // ~/.local/bin, ~/bin
  X_SESSION,       // .xprofile, .xsessionrc, .xinitrc
  DESKTOP_ENTRY,   // ~/.local/share/applications
  HISTORY,         // shell histories
};

struct WatchTarget {
  std::filesystem::path path;
  Place place;
  bool directory = false;  // a folder whose files are watched, else one file
  bool recursive = false;  // a folder watched with its subfolders (units with their .wants)
  LineSyntax syntax = LineSyntax::PLAIN;
};

// The watch table for a home and an /etc.
std::vector<WatchTarget> persistence_targets(const std::filesystem::path& home,
                                             const std::filesystem::path& etc);

class PersistenceWatch : public platform::FsEventHandler {
 public:
  // Loads the baseline and registers the watches (on the places, their parents or the nearest
  // existing folder above them) with `watcher`, which is not started yet.
  PersistenceWatch(AlertManager& alerts, PersistenceConfig config, platform::FsWatcher& watcher);

  // Compares every watched file with the baseline and records the result; reports the changes
  // (while stopped) unless this is the first run. Before the watcher starts.
  void scan_at_start();

  // Reads the user's crontab and the at queue and reports what changed since the last reading
  // (the first reading of a run compares with the previous run's). The loop thread.
  void check_scheduled();

  void on_created(const platform::FsEvent& event) override;
  void on_modified(const platform::FsEvent& event) override;
  void on_deleted(const platform::FsEvent& event) override;
  void on_write_closed(const platform::FsEvent& event) override;
  bool on_tick() override;

  // Content bytes kept now (all files).
  std::size_t kept_bytes() const { return kept_bytes_.load(); }

 private:
  using Batch = std::vector<std::pair<std::string, std::optional<KeptFile>>>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  const WatchTarget* target_for(const std::string& path) const;
  bool is_temporary_entry(const std::string& path) const;
  void want_watch(const std::filesystem::path& dir, bool recursive, bool started);
  void refresh_watches(bool started);
  void enqueue_folder(const std::filesystem::path& dir, bool recursive);
  void pend(const std::string& path);
  void process_pending(bool all);
  void handle_directory_event(const platform::FsEvent& event, bool gone);

  // Compares the file at `path` with what was kept and reports the difference.
  void check_file(const std::string& path, const WatchTarget& target, bool while_stopped,
                  bool report, Batch& batch);
  void check_temporary(const std::string& path);
  void check_text(const std::string& name, const std::string& key, Place place,
                  LineSyntax syntax, const std::optional<std::string>& output, bool report,
                  bool while_stopped, Batch& batch);
  void save(Batch& batch, bool mark_recorded = false);
  void debug_once(const std::string& path, const std::string& what);

  AlertManager& alerts_;
  PersistenceConfig config_;
  platform::FsWatcher& watcher_;
  common::logging::Logger& log_;
  PersistenceStore store_;
  std::vector<WatchTarget> targets_;
  std::unordered_map<std::string, std::size_t> file_targets_;  // path -> index in targets_
  bool recorded_ = false;  // a baseline from an earlier run exists

  // Start-up, then the dispatch thread alone.
  std::map<std::string, KeptFile> files_;
  std::set<std::string> watched_;  // "<0|1><path>": watched folders with their recursion
  std::map<std::string, SteadyTime> pending_;
  std::map<std::string, std::size_t> temporary_watches_;  // temporary folder -> subfolders
  std::unordered_set<std::string> dropped_alerted_;      // "<path>\n<inode>"
  std::unordered_set<std::string> debugged_;
  // The loop thread alone.
  std::map<std::string, KeptFile> scheduled_;
  bool scheduled_checked_ = false;
  std::atomic<std::size_t> kept_bytes_{0};
};

}  // namespace endpoint::monitor
