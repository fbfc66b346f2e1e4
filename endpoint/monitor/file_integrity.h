// The file integrity monitor: watches the directories where persistence items and system binaries
// live and raises an alert, carrying the file's content digest and the digest seen at the previous
// alert for that path, when a file there is created, modified or deleted.
//
// Threads: construction, `start` and `stop` run on the runtime's loop thread. Every event reaches
// `SecurityEventHandler` on the watcher's one dispatch thread, which alone touches the handler's
// maps (no lock) and calls `emit` of the alert manager (safe from any thread). A file is hashed on
// that thread; events arriving meanwhile wait in the watcher's queue.
//
// Failure: a watch path that does not exist is left out; an unreadable file (or anything that is
// not a regular file) has the empty digest and its alert still goes out.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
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

// Lower-case hexadecimal digest (HASH_ALGO) of the whole file, read in HASH_CHUNK_SIZE chunks; the
// empty text when the path cannot be opened or read, or is not a regular file (a FIFO, a device,
// a symbolic link: none is followed or opened for blocking).
std::string hash_file(const std::filesystem::path& path);

// Receives the watcher's events: directories are ignored, file events are debounced per path,
// classified, hashed and compared with the digest of the path's last alert.
class SecurityEventHandler : public platform::FsEventHandler {
 public:
  SecurityEventHandler(AlertManager& alerts, Clock clock);

  void on_created(const platform::FsEvent& event) override;
  void on_modified(const platform::FsEvent& event) override;
  void on_deleted(const platform::FsEvent& event) override;

 private:
  void handle_event(std::string_view kind, const std::string& path);

  AlertManager& alerts_;
  Clock clock_;
  common::logging::Logger& log_;
  // Dispatch thread only. The digest of the last alert per path (only while it was not empty),
  // and the time of the last event per path that passed the debounce test.
  std::unordered_map<std::string, std::string> baseline_;
  std::unordered_map<std::string, double> debounce_;
};

class FileIntegrityMonitor {
 public:
  // Builds the watch list (the critical paths, each user's launch agents below `users_dir`, the
  // existing entries of HALVEX_FIM_WATCH_PATHS) and registers a recursive watch on every path of
  // it that exists. Nothing is delivered before `start`.
  explicit FileIntegrityMonitor(
      AlertManager& alerts,
      std::vector<std::filesystem::path> critical_paths = {CRITICAL_PATHS.begin(),
                                                           CRITICAL_PATHS.end()},
      std::filesystem::path users_dir = "/Users", Clock clock = wall_clock_seconds);
  ~FileIntegrityMonitor();
  FileIntegrityMonitor(const FileIntegrityMonitor&) = delete;
  FileIntegrityMonitor& operator=(const FileIntegrityMonitor&) = delete;

  // Starts the watcher. Throws when the kernel gives no watcher at all.
  void start();
  // Only after `start`: stops the watcher, waiting up to 5 seconds for its thread.
  void stop();

 private:
  common::logging::Logger& log_;
  SecurityEventHandler handler_;  // outlives the watcher's thread
  std::unique_ptr<platform::FsWatcher> observer_;
  bool active_ = false;
};

}  // namespace endpoint::monitor
