// The file integrity monitor: watches the directories where persistence items and system binaries
// live and raises an alert, carrying the file's content digest and the digest seen at the previous
// alert for that path, when a file there is created, modified or deleted.
//
// A burst of events on one path (the first event and whatever follows within the debounce window)
// raises at most one alert, and that alert describes the file once written: it is hashed when the
// burst settles, at the first close after a write or at the window's end, whichever comes first.
// A file moved in is settled at once (its content is already in place). The state at the window's
// end is what counts: a window opened by a deletion is settled only there (a file standing at the
// path then is a modification, none a deletion), a file deleted after its settling is a deletion,
// and a change made after the settling is reported at the window's end when it changed the digest.
//
// Threads: construction, `start` and `stop` run on the runtime's loop thread. Every event reaches
// `SecurityEventHandler` on the watcher's one dispatch thread, which alone touches the handler's
// maps (no lock) and calls `emit` of the alert manager (safe from any thread); window ends are
// found there too, from the watcher's ticks. A file is hashed on that thread; events arriving
// meanwhile wait in the watcher's queue. `stop` settles the windows still open once the thread
// has ended.
//
// Failure: a watch path that does not exist is left out; an unreadable file (or anything that is
// not, or does not lead to, a regular file) has the empty digest and its alert still goes out.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/persistence_watch.h"
#include "platform/fs_watcher.h"

namespace endpoint::monitor {

inline constexpr std::array<std::string_view, 3> CRITICAL_PATHS = {
    "/Library/LaunchDaemons", "/Library/LaunchAgents", "/usr/local/bin"};
// Relative to each user's home directory below the users directory.
inline constexpr std::array<std::string_view, 1> USER_PATHS = {"Library/LaunchAgents"};
// Compared case-sensitively.
inline constexpr std::array<std::string_view, 10> INTERESTING_EXTENSIONS = {
    ".py", ".sh", ".so", ".app", ".dmg", ".pkg", ".kext", ".dylib", ".plist", ".command"};
inline constexpr double DEBOUNCE_SECONDS = 5.0;
inline constexpr std::size_t HASH_CHUNK_SIZE = 65536;
// The digest every alert carries; this build has no BLAKE3 library, so SHA-256.
inline constexpr std::string_view HASH_ALGO = "sha256";

// Wall-clock seconds since the epoch, with fraction; tests pass a clock of their own.
using Clock = std::function<double()>;
double wall_clock_seconds();

// The extension of the path's final component: from its last ".", unless that dot is the first or
// the last character ("x.tar.gz" -> ".gz"; ".bashrc", "name." and "README" -> "").
std::string path_extension(std::string_view path);

// The severity of an event of `kind` ("created", "modified", "deleted") on `path`, or nullopt when
// the path raises no alert. First match wins: launch items (CRITICAL when created, else HIGH),
// binary directories (HIGH), applications (MEDIUM), interesting extensions (MEDIUM).
std::optional<Severity> classify_severity(std::string_view path, std::string_view kind);

// Lower-case hexadecimal digest (HASH_ALGO) of the whole file (as large as it was when opened),
// read in HASH_CHUNK_SIZE chunks. Symbolic links are followed; the empty text when the path cannot
// be opened or read, or does not lead to a regular file (a FIFO, a device or a directory is never
// read, and the open never blocks).
std::string hash_file(const std::filesystem::path& path);

// Receives the watcher's events: directories are ignored, file events of paths that classify are
// gathered per path into debounce windows, settled (hashed and compared with the digest of the
// path's last alert) as described above.
class SecurityEventHandler : public platform::FsEventHandler {
 public:
  SecurityEventHandler(AlertManager& alerts, Clock clock);

  void on_created(const platform::FsEvent& event) override;
  void on_modified(const platform::FsEvent& event) override;
  void on_deleted(const platform::FsEvent& event) override;
  void on_write_closed(const platform::FsEvent& event) override;
  // Ends the windows whose time is over; true while a window is open.
  bool on_tick() override;

  // Settles every window still open, as at its end. Only when no event can arrive any more (the
  // watcher's thread has ended).
  void settle_all();

 private:
  enum class Event { CREATED, MODIFIED, DELETED, WRITE_CLOSED };
  // One path's debounce window.
  struct Burst {
    double start;          // time of the event that opened the window
    std::string kind;      // that event's kind ("created", "modified", "deleted")
    bool settled = false;  // its alert (or its silence) has been decided
    bool changed = false;  // an event came after the settling
    bool writing = false;  // written or created since the last close after a write
  };

  void handle_event(Event event, const std::string& path, bool moved);
  static bool settles_early(const Burst& burst);
  void end_window(const std::string& path, Burst& burst);
  void settle(const std::string& path, Burst& burst);
  void report(std::string kind, const std::string& path);

  AlertManager& alerts_;
  Clock clock_;
  common::logging::Logger& log_;
  // Dispatch thread only. The digest of the last alert per path (only while it was not empty);
  // the open windows; the paths settled at their window's end while perhaps still open for
  // writing, hashed again when closed.
  std::unordered_map<std::string, std::string> baseline_;
  std::unordered_map<std::string, Burst> bursts_;
  std::unordered_set<std::string> awaiting_close_;
};

class FileIntegrityMonitor {
 public:
  // Builds the watch list (the critical paths, each user's launch agents below `users_dir`, the
  // existing entries of HALVEX_FIM_WATCH_PATHS) and registers a recursive watch on every path of
  // it that exists. With `persistence`, the Linux persistence places are watched as well.
  // Nothing is delivered before `start`.
  explicit FileIntegrityMonitor(
      AlertManager& alerts,
      std::vector<std::filesystem::path> critical_paths = {CRITICAL_PATHS.begin(),
                                                           CRITICAL_PATHS.end()},
      std::filesystem::path users_dir = "/Users", Clock clock = wall_clock_seconds,
      std::optional<PersistenceConfig> persistence = std::nullopt);
  ~FileIntegrityMonitor();
  FileIntegrityMonitor(const FileIntegrityMonitor&) = delete;
  FileIntegrityMonitor& operator=(const FileIntegrityMonitor&) = delete;

  // Compares the persistence places with the previous run's baseline, then starts the watcher.
  // Throws when the kernel gives no watcher at all.
  void start();
  // Reads the crontab and the at queue (at the monitor interval); nothing without persistence.
  void check_scheduled();
  bool watches_persistence() const { return persistence_ != nullptr; }
  // Only after `start`: stops the watcher, waiting up to 5 seconds for its thread, then settles
  // the windows still open (when the thread has ended).
  void stop();

 private:
  common::logging::Logger& log_;
  SecurityEventHandler handler_;  // outlives the watcher's thread
  std::unique_ptr<PersistenceWatch> persistence_;  // set once the watcher exists; outlives it
  std::unique_ptr<platform::FsWatcher> observer_;
  bool active_ = false;
};

}  // namespace endpoint::monitor
