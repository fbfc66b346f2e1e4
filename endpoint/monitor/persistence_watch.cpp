/*
 * Watches a fixed table of startup and persistence places under the home and etc folders, plus
 * configured temporary folders, and raises file-integrity alerts when they change. Filesystem
 * events record paths in `pending_` with a time, and `process_pending` checks each settled path
 * against its kept baseline, then saves the changed rows to the store in one batch. The
 * constructor loads that baseline: rows keyed with "command:" go to `scheduled_`, all others to
 * `files_`. It also places the folder watches. `scan_at_start` then compares every place with the
 * baseline, and `check_scheduled` does the same for crontab and at command output. `kept_bytes_`
 * totals the content held in both maps against PERSISTENCE_KEPT_LIMIT.
 */
#include "endpoint/monitor/persistence_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/utf8.h"
#include "endpoint/config.h"
#include "endpoint/logging_config.h"
#include "endpoint/monitor/attack_map.h"
#include "endpoint/monitor/file_integrity.h"
#include "endpoint/monitor/line_diff.h"
#include "platform/host_command.h"
#include "platform/system_info.h"

namespace endpoint::monitor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Folders below a recursive place looked at, at most (units' .wants folders are one down).
constexpr int RECURSION_DEPTH = 4;
// Store rows whose key starts with this hold command output rather than a file; the constructor
// sorts rows into `scheduled_` or `files_` by it.
constexpr std::string_view COMMAND_KEY = "command:";

// Returns an empty string when the digest fails, which later code treats like "not computed".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble then low nibble, so byte 0x3c becomes "3c" and a 32-byte SHA-256 becomes 64
    // characters.
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 0x0f];
  }
  return out;
}

std::int64_t nanoseconds(const timespec& t) {
  // E.g. 5 s and 250 ns give 5'000'000'250; this is the unit KeptFile compares for mtime and
  // ctime.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What `observe` found at a path. `directory` and `unreadable` make `check_file` return early.
// `error` holds the strerror text for `unreadable`.
struct Observation {
  KeptFile file;
  bool directory = false;
  bool unreadable = false;
  bool regular = false;  // a regular file (through the link, when followed)
  std::string error;
};

// What stands at the path: its metadata (through a link when `follow`, the link's text kept
// either way).
Observation observe(const std::string& path, bool follow) {
  Observation out;
  struct stat st {};
  // A missing path, or one whose parent is not a folder, counts as absent (present false) with no
  // error. Only other failures make it unreadable.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      out.unreadable = true;
      out.error = std::strerror(errno);
    }
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // The link text is read even when not following, so a retargeted link shows up as a change of
    // `link`. A read failure gives an empty string.
    out.file.link = fs::read_symlink(path, ec).string();
    struct stat target {};
    // When following succeeds, size, mtime, inode and ctime come from the target. A dangling link
    // keeps its own lstat values and `regular` stays false.
    if (follow && ::stat(path.c_str(), &target) == 0) {
      st.st_size = target.st_size;
      st.st_mtim = target.st_mtim;
      st.st_ino = target.st_ino;
      out.regular = S_ISREG(target.st_mode);
      // ctime and mode stay the link's: a change of either shows in the target's times.
      st.st_ctim = target.st_ctim;
    }
  } else if (S_ISDIR(st.st_mode)) {
    // A folder returns with `present` false; `check_file` then returns at once.
    out.directory = true;
    return out;
  } else {
    out.regular = S_ISREG(st.st_mode);
  }
  out.file.present = true;
  out.file.size = st.st_size;
  out.file.mtime_ns = nanoseconds(st.st_mtim);
  out.file.ctime_ns = nanoseconds(st.st_ctim);
  out.file.inode = static_cast<std::int64_t>(st.st_ino);
  // The mode is always the lstat mode, which for a link is the link's own.
  out.file.mode = st.st_mode;
  return out;
}

// The file's text when it is a regular file of at most the text limit without NUL bytes;
// nullopt otherwise. `error` is set when it could not be read.
std::optional<std::string> read_text(const std::string& path, bool follow, std::string& error) {
  // O_NONBLOCK keeps a FIFO from blocking the open. Without `follow`, O_NOFOLLOW makes a link fail
  // with ELOOP, which yields no text and no error.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // ENOENT (gone since it was observed) and ELOOP mean "no text" rather than a read error.
    if (errno != ENOENT && errno != ELOOP) error = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  // fstat on the open descriptor checks the file actually opened. The size is checked here and
  // again while reading, because the file can grow in between.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= PERSISTENCE_TEXT_LIMIT;
  if (ok) {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      // Reading stops as soon as the text passes the limit, so an oversized file is never held
      // whole.
      if (text.size() > PERSISTENCE_TEXT_LIMIT) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  // A NUL byte marks the file as binary, so it gets no text. An empty regular file yields "",
  // which is still text.
  if (!ok || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Any of the owner, group or other execute bits counts, e.g. mode 0744 is executable.
bool executable(const KeptFile& file) { return file.present && (file.mode & 0111) != 0; }

// Blank lines and '#' comments add nothing that runs. In key/value files ';' also starts a
// comment, e.g. "  ; Exec=x" is not meaningful there but would be in shell text.
bool meaningful(std::string_view line, LineSyntax syntax) {
  auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  char c = line[first];
  return c != '#' && !(syntax == LineSyntax::KEY_VALUE && c == ';');
}

// Lines are clipped to the alert limits on line count and length, then each is made single-line
// for the alert's JSON details.
std::vector<std::string> escaped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : clip_lines(lines, ALERT_LINE_COUNT, ALERT_LINE_CHARS)) {
    out.push_back(common::utf8::one_line(line));
  }
  return out;
}

// Only systemd uses `name`, to tell timers from other units.
std::string_view kind_for(Place place, std::string_view name) {
  switch (place) {
    case Place::SHELL:
      return "persistence.shell_config";
    case Place::SYSTEMD:
      return name.ends_with(".timer") ? "persistence.systemd_timer"
                                      : "persistence.systemd_service";
    case Place::AUTOSTART:
      return "persistence.xdg_autostart";
    case Place::CRON:
      return "persistence.cron";
    case Place::AT:
      return "persistence.at";
    case Place::SSH_KEYS:
    case Place::SSH_OTHER:
      return "persistence.ssh";
    case Place::PRELOAD:
    case Place::ENVIRONMENT:
      return "persistence.dynamic_linker";
    case Place::PATH_DIR:
      return "persistence.path_interception";
    case Place::X_SESSION:
      return "persistence.logon_script";
    case Place::DESKTOP_ENTRY:
      return "persistence.desktop_entry";
    case Place::HISTORY:
      return "evasion.history";
  }
  // Reached only for a value outside the enumeration.
  return "persistence.shell_config";
}

// The more severe of two (the enumeration runs from CRITICAL down).
Severity worse(Severity a, Severity b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

// Severity of a change that added `added` (`known`: the lines are known) with `reason` the first
// dangerous line's reason.
Severity content_severity(Place place, const std::vector<std::string>& added, bool known,
                          LineSyntax syntax, const std::string& reason) {
  // Unknown lines count as adding, so a change whose lines cannot be read still rates as an
  // addition. A change to an SSH key file that only removes lines is LOW. A dangerous reason
  // raises the result to at least HIGH: MEDIUM becomes HIGH, while CRITICAL stays CRITICAL.
  const bool adds = !known || std::any_of(added.begin(), added.end(), [&](const auto& line) {
    return meaningful(line, syntax);
  });
  Severity base = Severity::LOW;
  switch (place) {
    case Place::SSH_KEYS:
    case Place::PRELOAD:
      base = adds ? Severity::CRITICAL : Severity::LOW;
      break;
    case Place::SYSTEMD:
    case Place::AUTOSTART:
    case Place::CRON:
    case Place::AT:
    case Place::ENVIRONMENT:
      base = adds ? Severity::MEDIUM : Severity::LOW;
      break;
    default:
      base = Severity::LOW;
  }
  return reason.empty() ? base : worse(base, Severity::HIGH);
}

// E.g. plural(1, "line") is "1 line" and plural(3, "line") is "3 lines".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// --- the watch table ---------------------------------------------------------------------------

std::vector<WatchTarget> persistence_targets(const fs::path& home, const fs::path& etc) {
  // `target_for` takes the first folder target that matches a path, so the table's order decides
  // ownership if places ever overlap.
  std::vector<WatchTarget> out;
  // The braces fill the target's fields in order: path, place, folder flag, recursive flag,
  // syntax.
  auto file = [&](fs::path path, Place place, LineSyntax syntax) {
    out.push_back({std::move(path), place, false, false, syntax});
  };
  auto folder = [&](fs::path path, Place place, LineSyntax syntax, bool recursive = false) {
    out.push_back({std::move(path), place, true, recursive, syntax});
  };
  for (const char* name : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".bash_logout",
                           ".zshrc", ".zshenv", ".zprofile", ".zlogin",
                           ".config/fish/config.fish"}) {
    file(home / name, Place::SHELL, LineSyntax::SHELL);
  }
  file(etc / "profile", Place::SHELL, LineSyntax::SHELL);
  folder(etc / "profile.d", Place::SHELL, LineSyntax::SHELL);
  file(etc / "bash.bashrc", Place::SHELL, LineSyntax::SHELL);
  folder(etc / "zsh", Place::SHELL, LineSyntax::SHELL);

  // The systemd user folders are recursive so the .wants and .requires folders below them are
  // covered.
  folder(home / ".config/systemd/user", Place::SYSTEMD, LineSyntax::KEY_VALUE, true);
  folder(home / ".local/share/systemd/user", Place::SYSTEMD, LineSyntax::KEY_VALUE, true);
  folder(etc / "systemd/user", Place::SYSTEMD, LineSyntax::KEY_VALUE, true);

  folder(home / ".config/autostart", Place::AUTOSTART, LineSyntax::KEY_VALUE);
  folder(etc / "xdg/autostart", Place::AUTOSTART, LineSyntax::KEY_VALUE);

  file(etc / "crontab", Place::CRON, LineSyntax::SYSTEM_CRONTAB);
  folder(etc / "cron.d", Place::CRON, LineSyntax::SYSTEM_CRONTAB);

  file(home / ".ssh/authorized_keys", Place::SSH_KEYS, LineSyntax::PLAIN);
  file(home / ".ssh/authorized_keys2", Place::SSH_KEYS, LineSyntax::PLAIN);
  file(home / ".ssh/rc", Place::SSH_OTHER, LineSyntax::SHELL);
  file(home / ".ssh/config", Place::SSH_OTHER, LineSyntax::PLAIN);

  file(etc / "ld.so.preload", Place::PRELOAD, LineSyntax::PLAIN);
  folder(home / ".config/environment.d", Place::ENVIRONMENT, LineSyntax::PLAIN);
  file(home / ".pam_environment", Place::ENVIRONMENT, LineSyntax::PLAIN);

  folder(home / ".local/bin", Place::PATH_DIR, LineSyntax::PLAIN);
  folder(home / "bin", Place::PATH_DIR, LineSyntax::PLAIN);

  for (const char* name : {".xprofile", ".xsessionrc", ".xinitrc"}) {
    file(home / name, Place::X_SESSION, LineSyntax::SHELL);
  }
  folder(home / ".local/share/applications", Place::DESKTOP_ENTRY, LineSyntax::KEY_VALUE);

  for (const char* name : {".bash_history", ".zsh_history", ".local/share/fish/fish_history"}) {
    file(home / name, Place::HISTORY, LineSyntax::PLAIN);
  }
  return out;
}

std::optional<PersistenceConfig> default_persistence_config() {
  // On Darwin there is no persistence watch; callers get nullopt.
  if (platform::os_name() == "Darwin") return std::nullopt;
  PersistenceConfig config;
  config.home = platform::home_directory();
  config.state_file = paths().DATA_DIR / "persistence.db";
  return config;
}

// --- construction and watches ------------------------------------------------------------------

PersistenceWatch::PersistenceWatch(AlertManager& alerts, PersistenceConfig config,
                                   platform::FsWatcher& watcher)
    : alerts_(alerts),
      config_(std::move(config)),
      watcher_(watcher),
      log_(get_monitor_logger("fim")),
      store_(config_.state_file, log_),
      targets_(persistence_targets(config_.home, config_.etc)) {
  // Non-folder targets are indexed by exact path so `target_for` can find them without scanning
  // the table.
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (!targets_[i].directory) file_targets_.emplace(targets_[i].path.string(), i);
  }
  // If the store cannot be loaded, `files_` and `scheduled_` stay empty and `recorded_` stays
  // false, so the next scan only records.
  try {
    auto loaded = store_.load();
    recorded_ = loaded.recorded;
    for (auto& [path, kept] : loaded.files) {
      // `kept_bytes_` starts as the total size of the content loaded from the store.
      if (kept.content) kept_bytes_ += kept.content->size();
      (path.starts_with(COMMAND_KEY) ? scheduled_ : files_).emplace(path, std::move(kept));
    }
  } catch (const std::exception& e) {
    log_.warning("Persistence baseline %s unavailable (%s); changes while stopped are not seen",
                 store_.path().c_str(), e.what());
  }
  // Before start, watches are only scheduled and folders are not enqueued; `scan_at_start` looks
  // at what is already there.
  refresh_watches(false);
  // Each temporary folder is watched, plus its direct subfolders, skipping links, up to
  // TEMPORARY_SUBDIR_WATCHES per folder. The per-folder count lets `handle_directory_event` keep
  // to the same limit later.
  for (const auto& root : config_.temporary_dirs) {
    want_watch(root, false, false);
    std::error_code ec;
    std::size_t& count = temporary_watches_[root.string()];
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (count >= TEMPORARY_SUBDIR_WATCHES) break;
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        want_watch(it->path(), false, false);
        ++count;
      }
    }
  }
  log_.info("Watching persistence places: %zu places in %zu folders", targets_.size(),
            watched_.size());
}

// `debugged_` makes each path's skip message appear at most once per run.
void PersistenceWatch::debug_once(const std::string& path, const std::string& what) {
  if (debugged_.insert(path).second) log_.debug("%s: %s (skipped)", path.c_str(), what.c_str());
}

// The "1"/"0" prefix keys a folder by recursion, so one folder can be watched both ways;
// `handle_directory_event` strips it with substr(1).
void PersistenceWatch::want_watch(const fs::path& dir, bool recursive, bool started) {
  std::string key = (recursive ? "1" : "0") + dir.string();
  if (watched_.count(key) > 0) return;
  // An unreadable folder is not recorded in `watched_`, so a later refresh tries again.
  if (::access(dir.c_str(), R_OK | X_OK) != 0) {
    debug_once(dir.string(), std::string("cannot read: ") + std::strerror(errno));
    return;
  }
  // Once started, a watch that fails is not recorded. A new watch also enqueues the folder's
  // entries, because files can appear before the watch takes effect.
  if (started) {
    if (!watcher_.watch_now(*this, dir, recursive)) return;
  } else {
    watcher_.schedule(*this, dir, recursive);
  }
  // Before start, a scheduled watch is recorded without knowing whether it will succeed.
  watched_.insert(std::move(key));
  if (started) enqueue_folder(dir, recursive);
}

namespace {

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The path itself when it is a folder, else the nearest existing folder above it.
fs::path nearest_existing(fs::path path) {
  while (!is_dir(path) && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

// For an existing folder target, its parent is also watched so the folder's removal or re-creation
// produces an event. Otherwise the nearest existing folder above is watched, e.g. ~/.config when
// ~/.config/autostart is missing. When that folder appears, `handle_directory_event` calls this
// again and the watch moves down.
void PersistenceWatch::refresh_watches(bool started) {
  for (const auto& target : targets_) {
    if (target.directory && is_dir(target.path)) {
      if (is_dir(target.path.parent_path())) {
        want_watch(target.path.parent_path(), false, started);
      }
      want_watch(target.path, target.recursive, started);
    } else {
      want_watch(nearest_existing(target.directory ? target.path : target.path.parent_path()),
                 false, started);
    }
  }
}

// The entries are pended rather than checked here; `pend` drops any path no target or temporary
// folder wants.
void PersistenceWatch::enqueue_folder(const fs::path& dir, bool recursive) {
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, options, ec), end; !ec && it != end;
         it.increment(ec)) {
      // Entries directly in `dir` have depth 0. At RECURSION_DEPTH the iterator stops descending,
      // but the entries at that depth are still pended.
      if (it.depth() >= RECURSION_DEPTH) it.disable_recursion_pending();
      pend(it->path().string());
    }
  } else {
    for (fs::directory_iterator it(dir, options, ec), end; !ec && it != end; it.increment(ec)) {
      pend(it->path().string());
    }
  }
}

// An exact file target wins. Otherwise the first folder target whose path is followed by '/'
// matches. The '/' count after the prefix is the depth, e.g. "wants/x.service" below a systemd
// folder has depth 1, which only recursive targets accept, up to RECURSION_DEPTH.
const WatchTarget* PersistenceWatch::target_for(const std::string& path) const {
  if (auto found = file_targets_.find(path); found != file_targets_.end()) {
    return &targets_[found->second];
  }
  for (const auto& target : targets_) {
    if (!target.directory) continue;
    const std::string& dir = target.path.native();
    // The length test excludes the folder itself and "dir/", and the '/' test stops "/etc/zsh"
    // from matching "/etc/zshrc".
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/') {
      continue;
    }
    auto depth = std::count(path.begin() + static_cast<std::ptrdiff_t>(dir.size()) + 1,
                            path.end(), '/');
    if (depth == 0 || (target.recursive && depth <= RECURSION_DEPTH)) return &target;
  }
  return nullptr;
}

// Matches entries directly in a temporary folder or one level below, by comparing only the parent
// paths.
bool PersistenceWatch::is_temporary_entry(const std::string& path) const {
  fs::path parent = fs::path(path).parent_path();
  for (const auto& root : config_.temporary_dirs) {
    if (parent == root || parent.parent_path() == root) return true;
  }
  return false;
}

// --- events ------------------------------------------------------------------------------------

void PersistenceWatch::pend(const std::string& path) {
  // Each new event resets the time, so a file still being written keeps waiting until it is quiet
  // for `settle_time`.
  if (target_for(path) == nullptr && !is_temporary_entry(path)) return;
  pending_[path] = std::chrono::steady_clock::now();
}

void PersistenceWatch::on_created(const platform::FsEvent& event) {
  if (event.is_directory) return handle_directory_event(event, false);
  pend(event.path);
  // A file renamed into place is complete.
  if (event.moved && pending_.count(event.path) > 0) {
    pending_[event.path] = {};
    process_pending(false);
  }
}

void PersistenceWatch::on_modified(const platform::FsEvent& event) {
  if (!event.is_directory) pend(event.path);
}

void PersistenceWatch::on_deleted(const platform::FsEvent& event) {
  if (event.is_directory) return handle_directory_event(event, true);
  pend(event.path);
}

// A closed write means the writer finished, so the path is checked at once rather than after
// settling.
void PersistenceWatch::on_write_closed(const platform::FsEvent& event) {
  if (pending_.count(event.path) == 0 && target_for(event.path) == nullptr &&
      !is_temporary_entry(event.path)) {
    return;
  }
  pending_[event.path] = {};  // due at once
  process_pending(false);
}

bool PersistenceWatch::on_tick() {
  process_pending(false);
  // True while something still waits to settle.
  return !pending_.empty();
}

void PersistenceWatch::process_pending(bool all) {
  const auto now = std::chrono::steady_clock::now();
  Batch batch;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A zero time means due at once. With `all`, every entry is processed regardless of its time.
    if (!all && it->second != SteadyTime{} && now - it->second < config_.settle_time) {
      ++it;
      continue;
    }
    const std::string path = it->first;
    // The entry is erased before the check, and `erase` returns the next iterator, so the loop
    // stays valid.
    it = pending_.erase(it);
    // A watched place takes precedence over a temporary-folder entry. Every row changed in this
    // pass is saved in one call.
    if (const WatchTarget* target = target_for(path)) {
      check_file(path, *target, false, true, batch);
    } else if (is_temporary_entry(path)) {
      check_temporary(path);
    }
  }
  save(batch);
}

// A subfolder directly in a temporary folder only adjusts that folder's watches and count,
// counting up only when a new key was actually added. Either way the function returns, so such
// folders never reach the target logic.
void PersistenceWatch::handle_directory_event(const platform::FsEvent& event, bool gone) {
  const fs::path dir = event.path;
  for (const auto& root : config_.temporary_dirs) {
    if (dir.parent_path() != root) continue;
    std::size_t& count = temporary_watches_[root.string()];
    if (gone) {
      if (watched_.erase("0" + dir.string()) > 0 && count > 0) --count;
    } else if (count < TEMPORARY_SUBDIR_WATCHES) {
      const std::size_t before = watched_.size();
      want_watch(dir, false, true);
      if (watched_.size() > before) ++count;
    }
    return;
  }
  // Only folders that contain a watched place, or are one, matter here.
  const std::string prefix = dir.string() + "/";
  bool relevant = false;
  for (const auto& target : targets_) {
    const std::string place = target.path.string();
    if (place == dir.string() || place.starts_with(prefix)) relevant = true;
  }
  if (!relevant) return;
  if (gone) {
    // Its watches end with it; what was kept below it is looked at again (gone, most likely).
    for (auto it = watched_.begin(); it != watched_.end();) {
      // substr(1) drops the recursion prefix, leaving the folder path.
      std::string_view path = std::string_view(*it).substr(1);
      if (path == dir.string() || path.starts_with(prefix)) {
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    // Kept files below the removed folder are pended so their deletion is checked and alerted on.
    for (const auto& [path, kept] : files_) {
      if (path.starts_with(prefix)) pend(path);
    }
  }
  // This places watches again: on the nearest existing ancestor after a removal, or on the new
  // folder, whose entries are then enqueued.
  refresh_watches(true);
}

// --- checking ----------------------------------------------------------------------------------

namespace {

struct ContentChange {
  std::string event_type;  // "created", "modified", "deleted"
  std::vector<std::string> added, removed;
  bool known = true;  // the lines are known (both contents were kept or readable)
};

// The event type is "created" with no earlier row, "deleted" when nothing is there now, otherwise
// "modified". For a deletion, the lines are known only if the old content was kept. With no text
// now, nothing is known. When the old content was not kept, every current line counts as added but
// is marked unknown. Otherwise the two texts are diffed.
ContentChange content_change(const KeptFile* before, const KeptFile& now,
                             const std::optional<std::string>& text) {
  ContentChange change;
  change.event_type = !before ? "created" : !now.present ? "deleted" : "modified";
  const std::string_view old_text =
      before && before->content ? std::string_view(*before->content) : std::string_view();
  const bool old_known = !before || before->content.has_value();
  if (!now.present) {
    change.known = old_known;
    for (auto line : split_lines(old_text)) change.removed.emplace_back(line);
    return change;
  }
  if (!text) {
    change.known = false;
    return change;
  }
  if (!old_known) {
    change.known = false;
    for (auto line : split_lines(*text)) change.added.emplace_back(line);
    return change;
  }
  auto diff = diff_lines(old_text, *text);
  change.added = std::move(diff.added);
  change.removed = std::move(diff.removed);
  return change;
}

}  // namespace

void PersistenceWatch::check_file(const std::string& path, const WatchTarget& target,
                                  bool while_stopped, bool report, Batch& batch) {
  // A row kept as absent counts as no earlier file, so a reappearing path reads as "created".
  auto kept_it = files_.find(path);
  const KeptFile* before = kept_it != files_.end() && kept_it->second.present ? &kept_it->second
                                                                               : nullptr;
  // Only file targets follow links; a link inside a watched folder is judged as the link itself.
  const bool follow = !target.directory;
  Observation seen = observe(path, follow);
  // The early returns leave the kept row unchanged, including when only unchanged metadata was
  // seen, so nothing is read or hashed in that case.
  if (seen.directory) return;
  if (seen.unreadable) return debug_once(path, "cannot read: " + seen.error);
  KeptFile now = seen.file;
  if (!before && !now.present) return;
  if (before && before->same_metadata(now)) return;

  // Contents of bin folders and shell histories are never read as text.
  const bool textual = target.place != Place::PATH_DIR && target.place != Place::HISTORY;
  std::optional<std::string> text;
  // Only regular files are read or hashed, and a link inside a folder target is never read; its
  // change shows through `link`.
  if (now.present && seen.regular && (now.link.empty() || follow)) {
    if (textual) {
      std::string error;
      text = read_text(path, follow, error);
      // After a read error the row is not updated, so a later event tries again.
      if (!error.empty()) return debug_once(path, "cannot read: " + error);
    }
    // Binary files and files over the text limit in other places are hashed whole. History files
    // are never hashed.
    if (text) {
      now.digest = sha256_hex(*text);
    } else if (target.place != Place::HISTORY && (report || target.place != Place::PATH_DIR)) {
      // Executables of the bin folders are hashed when they change, not for the first baseline.
      now.digest = hash_file(path);
    }
  }
  // For a folder entry the name is relative to the folder, e.g. "default.target.wants/x.service";
  // for a file target it is the file name.
  const std::string name =
      target.directory ? fs::path(path).lexically_relative(target.path).string()
                       : fs::path(path).filename().string();

  if (report) {
    // Equal digests and links count as the same content only when at least one of them is
    // non-empty, so two files that were never hashed are not taken as equal. A touch that changes
    // only mtime is therefore the same content and gets no content alert.
    const bool same_content = before && now.present && now.digest == before->digest &&
                              now.link == before->link &&
                              (!now.digest.empty() || !now.link.empty());
    const std::string_view kind = kind_for(target.place, name);
    // Every alert's details start with the path, the event type and the first space-separated
    // technique of the place's mapping.
    auto base = [&](std::string event_type) {
      ordered_json details = ordered_json::object();
      details["path"] = path;
      details["event_type"] = std::move(event_type);
      if (const auto* mapping = attack_mapping_named(kind)) {
        details["technique"] = std::string(mapping->techniques.substr(0, mapping->techniques.find(' ')));
      }
      return details;
    };
    // `alert_kind` chooses the mapping for the ATT&CK ids and can differ from the place's kind, as
    // it does for the permission and timestamp alerts.
    auto raise = [&](std::string_view alert_kind, Severity severity, std::string title,
                     std::string description, ordered_json details) {
      details["while_stopped"] = while_stopped;
      Alert alert(severity, AlertCategory::FILE_INTEGRITY, std::move(title),
                  std::move(description), "file_integrity", std::move(details));
      if (const auto* mapping = attack_mapping_named(alert_kind)) apply_attack_ids(alert, *mapping);
      alerts_.emit(std::move(alert));
    };
    const auto* mapping = attack_mapping_named(kind);
    const std::string technique_name = mapping ? std::string(mapping->technique_name) : "";
    // CRITICAL and HIGH read as persistence added, with the technique name; anything lower reads
    // as a changed startup file.
    auto title_for = [&](Severity severity) {
      return severity == Severity::CRITICAL || severity == Severity::HIGH
                 ? "Persistence added: " + name + " (" + technique_name + ")"
                 : "Startup file changed: " + name;
    };

    // Appending to a history raises nothing. Deletion is MEDIUM, becoming a link or changing the
    // link target is HIGH, and shrinking below half is MEDIUM, e.g. 1000 bytes to 499 is truncated
    // but to 500 is not.
    if (target.place == Place::HISTORY) {
      std::string how;
      Severity severity = Severity::MEDIUM;
      if (before && !now.present) {
        how = "deleted";
      } else if (now.present && !now.link.empty() && (!before || before->link != now.link)) {
        how = "replaced by a link to " + now.link;
        severity = Severity::HIGH;
      } else if (before && now.present && now.link.empty() && before->size > 0 &&
                 now.size < before->size / 2) {
        how = "truncated";
      }
      if (!how.empty()) {
        auto details = base(before && !now.present ? "deleted" : "modified");
        details["how"] = how;
        details["size"] = now.size;
        details["previous_size"] = before ? before->size : 0;
        raise(kind, severity, "History tampered: " + name + " (" + how + ")",
              path + " was " + how, std::move(details));
      }
    } else if (target.place == Place::PATH_DIR) {
      // A change counts when the file is new, newly executable, previously unhashed (the first
      // baseline skips hashing here), or has a different hash or link. A file that loses its
      // execute bits or is deleted raises nothing.
      const bool changed = !before || !executable(*before) || before->digest.empty() ||
                           before->digest != now.digest || before->link != now.link;
      if (executable(now) && changed) {
        std::string shadowed;
        // The first configured command folder holding the same file name makes this HIGH, e.g. a
        // new "sudo" here while a command folder also has one.
        for (const auto& dir : config_.command_dirs) {
          std::error_code ec;
          if (fs::exists(dir / fs::path(path).filename(), ec)) {
            shadowed = (dir / fs::path(path).filename()).string();
            break;
          }
        }
        const Severity severity = shadowed.empty() ? Severity::LOW : Severity::HIGH;
        auto details = base(before ? "modified" : "created");
        details["shadows"] = shadowed;
        details["hash"] = now.digest;
        details["previous_hash"] = before ? before->digest : "";
        raise(kind, severity, title_for(severity),
              shadowed.empty() ? path + " is a new executable on the user's PATH"
                               : path + " is found on the PATH before " + shadowed,
              std::move(details));
      }
    } else if (!same_content && (before || now.present)) {
      // The first dangerous added line gives the reason. A deletion is always LOW.
      ContentChange change = content_change(before, now, text);
      std::string reason;
      for (const auto& line : change.added) {
        reason = dangerous_line(line, target.syntax);
        if (!reason.empty()) break;
      }
      const Severity severity =
          change.event_type == "deleted"
              ? Severity::LOW
              : content_severity(target.place, change.added, change.known, target.syntax, reason);
      std::string description = path + " " + change.event_type;
      // Counts appear when the lines are known or some were read, e.g. "/etc/profile modified: 1
      // line added, 0 removed (download and run)".
      if (change.known || !change.added.empty()) {
        description += ": " + plural(change.added.size(), "line") + " added, " +
                       std::to_string(change.removed.size()) + " removed";
      }
      if (!reason.empty()) description += " (" + reason + ")";
      auto details = base(change.event_type);
      details["added"] = escaped(change.added);
      details["removed"] = escaped(change.removed);
      details["lines_known"] = change.known;
      details["reason"] = reason;
      details["hash"] = now.digest;
      details["previous_hash"] = before ? before->digest : "";
      if (!now.link.empty()) details["link"] = now.link;
      raise(kind, severity, title_for(severity), std::move(description), std::move(details));
    }

    // Attributes, on a file seen before and still there (links carry no mode of their own).
    if (before && now.present && now.link.empty() && before->link.empty()) {
      // World-write always counts. World-execute counts too, except in bin folders where
      // executables are expected.
      const std::uint32_t others = S_IWOTH | (target.place == Place::PATH_DIR ? 0 : S_IXOTH);
      // Only bits newly set count: 0644 to 0666 opens S_IWOTH ("writable"), 0754 to 0755 opens
      // S_IXOTH ("executable"), and 0755 to 0757 opens nothing new among these bits.
      const std::uint32_t opened = now.mode & ~before->mode & others;
      if (opened != 0) {
        auto details = base("modified");
        char modes[32];
        std::snprintf(modes, sizeof modes, "%04o", static_cast<unsigned>(now.mode & 07777));
        details["mode"] = modes;
        std::snprintf(modes, sizeof modes, "%04o", static_cast<unsigned>(before->mode & 07777));
        details["previous_mode"] = modes;
        details["technique"] = "T1222.002";
        std::string what = (opened & S_IWOTH) ? "writable" : "executable";
        raise("evasion.permissions", Severity::MEDIUM, "Permissions widened: " + name,
              path + " was made " + what + " by every user", std::move(details));
      }
      // The kept mtime exceeds the new one, so the modification time was set back, e.g. with touch
      // -d.
      if (now.mtime_ns < before->mtime_ns) {
        auto details = base("modified");
        details["mtime"] = static_cast<double>(now.mtime_ns) / 1e9;
        details["previous_mtime"] = static_cast<double>(before->mtime_ns) / 1e9;
        details["technique"] = "T1070.006";
        raise("evasion.timestomp", Severity::MEDIUM, "Modification time set back: " + name,
              path + " now claims an earlier modification time than when last seen",
              std::move(details));
      }
    }
  }

  // Keep what was seen: the content only within the bounds.
  const std::size_t old_bytes = kept_it != files_.end() && kept_it->second.content
                                    ? kept_it->second.content->size()
                                    : 0;
  // A path found absent is dropped from `files_` and its content from the byte total, and nullopt
  // tells the store to delete the row.
  if (!now.present) {
    kept_bytes_ -= old_bytes;
    if (kept_it != files_.end()) files_.erase(kept_it);
    batch.emplace_back(path, std::nullopt);
    return;
  }
  // The old content is part of `kept_bytes_`, so it is replaced rather than added: with 900 kept,
  // 100 of them this file's and 300 new, the test is 900 - 100 + 300. Over the limit, the row
  // keeps no content and the next diff marks its lines unknown.
  if (text && kept_bytes_.load() - old_bytes + text->size() <= PERSISTENCE_KEPT_LIMIT) {
    now.content = std::move(text);
  }
  kept_bytes_ += (now.content ? now.content->size() : 0);
  kept_bytes_ -= old_bytes;
  // The batch gets a copy of the row; `files_` keeps the original.
  batch.emplace_back(path, now);
  files_[path] = std::move(now);
}

// Only regular files that are not links, with any execute bit and at least 2 bytes, are looked at.
// Only ELF files and "#!" scripts alert.
void PersistenceWatch::check_temporary(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      st.st_size < 2) {
    return;
  }
  // The key joins the path and inode, so one file alerts once but a replacement with a new inode
  // alerts again.
  const std::string key = path + "\n" + std::to_string(st.st_ino);
  if (dropped_alerted_.count(key) > 0) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  // If the open fails, no key is recorded, so a later event tries again.
  if (fd < 0) return;
  char head[4] = {};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  std::string type;
  if (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
    type = "ELF";
  } else if (n >= 2 && head[0] == '#' && head[1] == '!') {
    type = "script";
  } else {
    return;
  }
  // The key is recorded before the alert, so a file raises at most one alert per run for that
  // inode.
  dropped_alerted_.insert(key);
  const std::string name = fs::path(path).filename().string();
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  ordered_json details = ordered_json::object();
  details["path"] = path;
  details["event_type"] = "created";
  details["technique"] = "T1105";
  details["type"] = type;
  details["mode"] = mode;
  details["size"] = static_cast<std::int64_t>(st.st_size);
  details["hash"] = hash_file(path);
  details["while_stopped"] = false;
  Alert alert(Severity::MEDIUM, AlertCategory::FILE_INTEGRITY, "Executable dropped: " + name,
              path + " is an executable " + (type == "ELF" ? "program" : "script") +
                  " in a temporary folder",
              "file_integrity", std::move(details));
  if (const auto* mapping = attack_mapping_named("transfer.dropped_executable")) {
    apply_attack_ids(alert, *mapping);
  }
  alerts_.emit(std::move(alert));
}

// A failed store write is logged and the batch is cleared anyway. The in-memory rows were already
// updated, so the store lags until those rows change again.
void PersistenceWatch::save(Batch& batch, bool mark_recorded) {
  if (batch.empty() && !mark_recorded) return;
  try {
    store_.save(batch, mark_recorded);
  } catch (const std::exception& e) {
    log_.warning("Persistence baseline %s not saved: %s", store_.path().c_str(), e.what());
  }
  batch.clear();
}

// --- start and the scheduled jobs --------------------------------------------------------------

void PersistenceWatch::scan_at_start() {
  Batch batch;
  const bool report = recorded_;
  std::unordered_set<std::string> seen;
  for (const auto& target : targets_) {
    if (!target.directory) {
      seen.insert(target.path.string());
      check_file(target.path.string(), target, true, report, batch);
      continue;
    }
    if (!is_dir(target.path)) continue;
    if (::access(target.path.c_str(), R_OK | X_OK) != 0) {
      debug_once(target.path.string(), std::string("cannot read: ") + std::strerror(errno));
      continue;
    }
    std::error_code ec;
    auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(target.path, options, ec), end; !ec && it != end;
         it.increment(ec)) {
      // For a non-recursive target every entry stops descent, leaving only the direct entries.
      if (!target.recursive || it.depth() >= RECURSION_DEPTH) it.disable_recursion_pending();
      std::string path = it->path().string();
      // The check that `target_for` returns this very target skips entries deeper than a recursive
      // target may go and entries claimed by another target.
      if (target_for(path) != &target) continue;
      seen.insert(path);
      check_file(path, target, true, report, batch);
    }
  }
  // Kept files no longer found (gone while stopped), and rows of places no longer watched.
  std::vector<std::string> missing;
  for (const auto& [path, kept] : files_) {
    if (seen.count(path) == 0) missing.push_back(path);
  }
  // A path still in the table is checked again and is likely reported as deleted. A path no longer
  // in the table has its row dropped without an alert.
  for (const auto& path : missing) {
    if (const WatchTarget* target = target_for(path)) {
      check_file(path, *target, true, report, batch);
    } else {
      if (auto& kept = files_[path]; kept.content) kept_bytes_ -= kept.content->size();
      files_.erase(path);
      batch.emplace_back(path, std::nullopt);
    }
  }
  const std::size_t files = files_.size();
  // `mark_recorded` sets the store's user version, so the next run compares rather than records.
  save(batch, true);
  if (report) {
    log_.info("Persistence baseline compared: %zu files", files);
  } else {
    log_.info("Persistence baseline recorded: %zu files", files);
  }
  recorded_ = true;
}

// No output (failure, timeout, truncation or no command) changes nothing. Identical text also
// changes nothing. The first output ever kept is stored without an alert. When the previous text
// was not kept, it compares against empty text.
void PersistenceWatch::check_text(const std::string& name, const std::string& key, Place place,
                                  LineSyntax syntax, const std::optional<std::string>& output,
                                  bool report, bool while_stopped, Batch& batch) {
  if (!output) return;
  auto kept_it = scheduled_.find(key);
  const bool known = kept_it != scheduled_.end();
  const std::string old_text = known && kept_it->second.content ? *kept_it->second.content : "";
  if (known && old_text == *output) return;
  if (known && report) {
    auto diff = diff_lines(old_text, *output);
    const bool adds = std::any_of(diff.added.begin(), diff.added.end(),
                                  [&](const auto& line) { return meaningful(line, syntax); });
    // Jobs leave the at queue when they run: only new ones count there.
    if (adds || (place == Place::CRON && !diff.removed.empty())) {
      std::string reason;
      for (const auto& line : diff.added) {
        reason = dangerous_line(line, syntax);
        if (!reason.empty()) break;
      }
      const Severity severity = content_severity(place, diff.added, true, syntax, reason);
      const std::string_view kind = kind_for(place, name);
      const auto* mapping = attack_mapping_named(kind);
      const std::string technique_name = mapping ? std::string(mapping->technique_name) : "";
      const bool high = severity == Severity::CRITICAL || severity == Severity::HIGH;
      ordered_json details = ordered_json::object();
      details["path"] = name;
      details["event_type"] = "modified";
      if (mapping) {
        details["technique"] =
            std::string(mapping->techniques.substr(0, mapping->techniques.find(' ')));
      }
      details["added"] = escaped(diff.added);
      details["removed"] = escaped(diff.removed);
      details["lines_known"] = true;
      details["reason"] = reason;
      details["while_stopped"] = while_stopped;
      std::string description = "The " + name + " changed: " + plural(diff.added.size(), "line") +
                                " added, " + std::to_string(diff.removed.size()) + " removed";
      if (!reason.empty()) description += " (" + reason + ")";
      Alert alert(severity, AlertCategory::FILE_INTEGRITY,
                  high ? "Persistence added: " + name + " (" + technique_name + ")"
                       : "Startup file changed: " + name,
                  std::move(description), "file_integrity", std::move(details));
      if (mapping) apply_attack_ids(alert, *mapping);
      alerts_.emit(std::move(alert));
    }
  }
  // The row is kept like a file's, with size and digest of the output, and content only within the
  // kept-bytes limit, as in `check_file`.
  KeptFile kept;
  kept.present = true;
  kept.size = static_cast<std::int64_t>(output->size());
  kept.digest = sha256_hex(*output);
  const std::size_t old_bytes = known ? old_text.size() : 0;
  if (kept_bytes_.load() - old_bytes + output->size() <= PERSISTENCE_KEPT_LIMIT) {
    kept.content = *output;
  }
  kept_bytes_ += (kept.content ? kept.content->size() : 0);
  kept_bytes_ -= old_bytes;
  batch.emplace_back(key, kept);
  scheduled_[key] = std::move(kept);
}

void PersistenceWatch::check_scheduled() {
  // An empty command line means the command is not configured.
  auto read = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv.empty()) return std::nullopt;
    auto result = platform::run_command(argv, config_.command_timeout);
    if (!result || result->truncated) return std::nullopt;
    // "no crontab for <user>" (on standard error) is an empty crontab.
    return result->output;
  };
  // The first reading of a run compares with the previous run's, unless there was none.
  const bool report = recorded_ || scheduled_checked_;
  // Only the first reading of a run can cover changes made while the agent was stopped.
  const bool while_stopped = !scheduled_checked_;
  Batch batch;
  check_text("crontab", std::string(COMMAND_KEY) + "crontab", Place::CRON,
             LineSyntax::USER_CRONTAB, read(config_.crontab_command), report, while_stopped,
             batch);
  check_text("at queue", std::string(COMMAND_KEY) + "atq", Place::AT, LineSyntax::PLAIN,
             read(config_.at_command), report, while_stopped, batch);
  // From here on, every later reading in this run is compared and reported.
  scheduled_checked_ = true;
  save(batch);
}

}  // namespace endpoint::monitor
