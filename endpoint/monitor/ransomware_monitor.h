// Ransomware canaries: a small hidden decoy file in four of the user's folders, and a critical
// alert as soon as one of them is modified or deleted (at most one alert per canary and run).
//
// Threads: construction (which plants the canaries), `start` and `stop` run on the runtime's loop
// thread. Events reach `CanaryHandler` on the watcher's dispatch thread, which alone touches its
// set of alerted canaries; the set of canaries is filled before the watcher starts and only read
// afterwards.
//
// Beyond the canaries, the four folders are watched recursively for a mass rewrite (see
// MassRewriteHandler). A canary trip or a mass rewrite sends the response of
// HALVEX_RANSOMWARE_RESPONSE ("alert", the default, "pause" or "kill"; read once, at
// construction) after the writer; the triggers run on the watcher's thread, the search and the
// response on the responder's own thread.
//
// A canary counts as modified when its content differs from what it held at start (a file
// renamed onto its path included, a write through a hard link or a memory mapping included: the
// canary file itself is watched too); a rewrite with the same content (a backup restored over
// it) or a change of its attributes only is nothing. A canary renamed away counts as deleted, and
// when it was renamed within its folder, its content changed under the new name is still a
// canary modified (without a second alert). A modified canary sends the response after its
// writer; a deleted one raises its alert only (a mirror with --delete removes canaries, an
// encryptor rewrites them).
//
// Each of the four folders that is a symbolic link is watched, and searched, where it leads.
// A protected folder moved away or deleted raises one alert; it is watched again once it is back.
//
// Failure: a missing folder gets no canary. A folder the canary cannot be written in (refused,
// read-only, full, failing) gets none either, with one WARNING naming it and the error; a canary
// whose write failed part-way is removed so that no later start reuses it. Construction does not
// throw for a folder: every other canary and monitor goes on. On macOS a hide command that does
// not finish leaves the canary visible, with a WARNING.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/rewrite_detector.h"
#include "endpoint/response/ransomware_response.h"
#include "platform/fs_watcher.h"
#include "platform/system_info.h"

namespace endpoint::monitor {

inline constexpr std::string_view CANARY_FILENAME = ".halvex_security_canary";
// Relative to the user's home directory, in planting order.
inline constexpr std::array<std::string_view, 4> CANARY_DIRS = {"Documents", "Desktop", "Downloads",
                                                                "Pictures"};
inline constexpr std::string_view CANARY_CONTENT =
    "This file is used by HalvexCybersecurity to detect ransomware. Do not modify or delete.";
static_assert(CANARY_CONTENT.size() == 87);

// Compares each event's path text exactly with the canaries; the first modification (a file
// renamed onto it included) or deletion (a rename away included) of a canary raises its alert,
// anything later about it raises nothing. `on_tripped`, when given, is then called with the
// canary's path.
class CanaryHandler : public platform::FsEventHandler {
 public:
  // `contents`: what each canary held at start (a canary without an entry is compared with
  // CANARY_CONTENT).
  CanaryHandler(AlertManager& alerts, const std::set<std::string>& canary_paths,
                std::function<void(const std::string&)> on_tripped = {},
                std::map<std::string, std::string> contents = {});

  void on_created(const platform::FsEvent& event) override;
  void on_modified(const platform::FsEvent& event) override;
  void on_write_closed(const platform::FsEvent& event) override;
  void on_deleted(const platform::FsEvent& event) override;
  bool rewatches() const override { return true; }

 private:
  enum class Change { NONE, PENDING, CHANGED };
  // Whether the content at `path` differs from `canary`'s (PENDING: a prefix of it, a rewrite
  // with the same content under way; a file that cannot be read is CHANGED, one gone NONE).
  Change changed(const std::string& canary, const std::string& path) const;
  void modified(const std::string& canary);
  void deleted(const std::string& canary);

  AlertManager& alerts_;
  const std::set<std::string>& canary_paths_;
  std::function<void(const std::string&)> on_tripped_;
  std::map<std::string, std::string> contents_;
  // Dispatch thread only.
  std::set<std::string> alerted_;
  std::set<std::string> tripped_;                 // the canaries whose response has been sent
  std::map<std::string, std::string> moved_;      // new path of a canary renamed away -> canary
  std::pair<std::uint32_t, std::string> moving_;  // cookie and canary of a rename under way
};

// One alert for each protected folder moved away or deleted (watching its parent).
class FolderHandler : public platform::FsEventHandler {
 public:
  FolderHandler(AlertManager& alerts, std::vector<std::string> folders);
  void on_deleted(const platform::FsEvent& event) override;

 private:
  AlertManager& alerts_;
  std::vector<std::string> folders_;
  std::set<std::string> alerted_;  // dispatch thread only
};

class RansomwareMonitor {
 public:
  // Plants a canary in each of CANARY_DIRS below `home` that exists (an existing canary, or
  // anything else standing at its path, is reused untouched). Folders that fail are skipped as
  // described above.
  explicit RansomwareMonitor(AlertManager& alerts,
                             std::filesystem::path home = platform::home_directory(),
                             SteadyClock clock = std::chrono::steady_clock::now);
  ~RansomwareMonitor();
  RansomwareMonitor(const RansomwareMonitor&) = delete;
  RansomwareMonitor& operator=(const RansomwareMonitor&) = delete;

  // Watches the folder of every canary (not its subfolders), and each of the four folders that
  // exists with its subfolders, and starts the watcher, even when there is no canary. Once.
  void start();
  // Stops the watcher, waiting up to 5 seconds for its thread, then the responder.
  void stop();

  const std::set<std::string>& canary_paths() const { return canary_paths_; }
  response::ResponseMode response_mode() const { return responder_.mode(); }

 private:
  void plant(const std::filesystem::path& folder);

  AlertManager& alerts_;
  common::logging::Logger& log_;
  std::filesystem::path home_;
  std::vector<std::string> folders_;  // the four folders that exist, links resolved
  std::set<std::string> canary_paths_;
  // The search, the responder and both handlers outlive the watcher's thread.
  platform::WriterSearch search_;
  response::RansomwareResponder responder_;
  std::map<std::string, std::string> contents_;  // canary -> its content at start
  std::unique_ptr<CanaryHandler> handler_;
  std::unique_ptr<FolderHandler> folder_handler_;
  std::unique_ptr<MassRewriteHandler> rewrite_handler_;
  SteadyClock clock_;
  std::unique_ptr<platform::FsWatcher> observer_;
};

}  // namespace endpoint::monitor
