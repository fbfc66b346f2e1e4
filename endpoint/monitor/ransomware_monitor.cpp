#include "endpoint/monitor/ransomware_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/environment.h"
#include "endpoint/logging_config.h"
#include "platform/host_command.h"

namespace endpoint::monitor {
namespace fs = std::filesystem;

namespace {

// All of a small file (at most `limit` bytes, one more to tell a longer one); nullopt when it
// cannot be read.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit + 1, '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

constexpr std::size_t MAX_CANARY_BYTES = 64 * 1024;

}  // namespace

CanaryHandler::CanaryHandler(AlertManager& alerts, const std::set<std::string>& canary_paths,
                             std::function<void(const std::string&)> on_tripped,
                             std::map<std::string, std::string> contents)
    : alerts_(alerts),
      canary_paths_(canary_paths),
      on_tripped_(std::move(on_tripped)),
      contents_(std::move(contents)) {}

CanaryHandler::Change CanaryHandler::changed(const std::string& canary,
                                             const std::string& path) const {
  auto expected = contents_.find(canary);
  const std::string_view want =
      expected != contents_.end() ? std::string_view(expected->second) : CANARY_CONTENT;
  auto now = read_small_file(path, MAX_CANARY_BYTES);
  // Gone: its deletion is told apart (the last link's removal first changes its link count).
  if (!now) return ::access(path.c_str(), F_OK) != 0 ? Change::NONE : Change::CHANGED;
  if (*now == want) return Change::NONE;
  return want.starts_with(*now) ? Change::PENDING : Change::CHANGED;
}

// A name appearing at a canary's path means something was renamed over it (the canary itself
// cannot be made again while it stands): what it holds now is what counts.
void CanaryHandler::on_created(const platform::FsEvent& event) {
  if (event.moved && event.cookie != 0 && event.cookie == moving_.first) {
    moved_[event.path] = moving_.second;
    moving_ = {};
    return;
  }
  if (canary_paths_.count(event.path) != 0 && changed(event.path, event.path) != Change::NONE) {
    modified(event.path);
  }
}

// A write may still be under way (a restore truncates, then writes the same content): only
// content that cannot become the canary's again counts here; the close tells the rest.
void CanaryHandler::on_modified(const platform::FsEvent& event) {
  if (canary_paths_.count(event.path) != 0 && changed(event.path, event.path) == Change::CHANGED) {
    modified(event.path);
  }
}

void CanaryHandler::on_write_closed(const platform::FsEvent& event) {
  std::string canary = event.path;
  if (canary_paths_.count(canary) == 0) {
    auto found = moved_.find(event.path);
    if (found == moved_.end()) return;
    canary = found->second;
  }
  if (changed(canary, event.path) != Change::NONE) modified(canary);
}

void CanaryHandler::on_deleted(const platform::FsEvent& event) {
  std::string canary = event.path;
  if (canary_paths_.count(canary) == 0) {
    auto found = moved_.find(event.path);
    if (found == moved_.end()) return;
    canary = found->second;
    moved_.erase(found);
    if (!event.moved) return;
  }
  if (event.moved && event.cookie != 0) moving_ = {event.cookie, canary};
  deleted(canary);
}

void CanaryHandler::modified(const std::string& path) {
  if (alerted_.insert(path).second) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["path"] = path;
    details["fix"] =
        "IMMEDIATELY: disconnect from network, check for encrypted files, do NOT pay ransom.";
    alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                       "RANSOMWARE: Canary file modified",
                       path + " was modified — possible ransomware encryption",
                       "ransomware_monitor", std::move(details)));
  }
  if (tripped_.insert(path).second && on_tripped_) on_tripped_(path);
}

void CanaryHandler::deleted(const std::string& path) {
  if (!alerted_.insert(path).second) return;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["path"] = path;
  alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                     "RANSOMWARE: Canary file deleted",
                     path + " was deleted — possible ransomware activity", "ransomware_monitor",
                     std::move(details)));
}

FolderHandler::FolderHandler(AlertManager& alerts, std::vector<std::string> folders)
    : alerts_(alerts), folders_(std::move(folders)) {}

void FolderHandler::on_deleted(const platform::FsEvent& event) {
  if (std::find(folders_.begin(), folders_.end(), event.path) == folders_.end()) return;
  if (!alerted_.insert(event.path).second) return;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["path"] = event.path;
  details["fix"] =
      "If you did not move or delete it, check for encrypted files and disconnect from the "
      "network; it is watched again as soon as it is back in place.";
  alerts_.emit(Alert(Severity::HIGH, AlertCategory::FILE_INTEGRITY,
                     "RANSOMWARE: Protected folder moved or deleted",
                     event.path + (event.moved ? " was moved away" : " was deleted") +
                         " — its canary and mass-rewrite watch are lost until it is back",
                     "ransomware_monitor", std::move(details)));
}

namespace {

response::ResponseMode read_response_mode(common::logging::Logger& log) {
  auto text = common::env::get(std::string(response::RESPONSE_VARIABLE));
  if (!text) return response::ResponseMode::ALERT;
  auto mode = response::parse_response_mode(*text);
  if (!mode) {
    log.warning("%s=%s is not alert, pause or kill: ransomware activity is only reported",
                std::string(response::RESPONSE_VARIABLE).c_str(), text->c_str());
  }
  return mode.value_or(response::ResponseMode::ALERT);
}

}  // namespace

RansomwareMonitor::RansomwareMonitor(AlertManager& alerts, fs::path home, SteadyClock clock)
    : alerts_(alerts),
      log_(get_monitor_logger("ransomware")),
      responder_(alerts, read_response_mode(log_), search_, clock),
      clock_(std::move(clock)),
      observer_(platform::make_fs_watcher(log_)) {
  home_ = home;
  for (auto dir : CANARY_DIRS) {
    std::error_code ec;
    if (!fs::is_directory(home / dir, ec)) continue;
    // A folder that is a link is watched where it leads: that is where the writers' descriptors
    // lead too.
    fs::path folder = fs::canonical(home / dir, ec);
    if (ec) folder = home / dir;
    folders_.push_back(folder.string());
    plant(folder);
  }
}

RansomwareMonitor::~RansomwareMonitor() = default;

namespace {

// The errno of a failed write, or 0 once all of `text` is written.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void RansomwareMonitor::plant(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const fs::path canary = folder / CANARY_FILENAME;
  auto skip = [&](int err) {
    log_.warning("Cannot deploy canary in %s: %s", folder.c_str(), std::strerror(err));
  };

  // Only a new regular file is ever written: whatever already stands at the path (an earlier
  // canary, or a link that would lead the write elsewhere) is left as it is.
  int fd = ::open(canary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST) {
    // A folder refused (permission, read-only, full, failing) costs its canary, nothing else.
    skip(errno);
    return;
  }
  if (fd >= 0) {
    int err = write_all(fd, CANARY_CONTENT);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      // A partial canary would be reused as it is by the next start: it goes now.
      ::unlink(canary.c_str());
      skip(err);
      return;
    }
    if (platform::os_name() == "Darwin") {
      // The exit status and output do not matter; a command that never ends leaves the canary
      // visible but still watched.
      if (!platform::run_command({"chflags", "hidden", canary.string()}, std::chrono::seconds(5))) {
        log_.warning("Cannot hide canary %s: chflags did not finish", canary.c_str());
      }
    }
  }
  canary_paths_.insert(canary.string());
  if (auto content = read_small_file(canary.string(), MAX_CANARY_BYTES)) {
    contents_[canary.string()] = std::move(*content);
  }
  log_.info("Canary deployed: %s", canary.c_str());
}

void RansomwareMonitor::start() {
  handler_ = std::make_unique<CanaryHandler>(
      alerts_, canary_paths_,
      [this](const std::string& path) {
        responder_.respond(RewriteTrip{"canary", {fs::path(path).parent_path().string()}, {path}});
      },
      contents_);
  for (const auto& canary : canary_paths_) {
    observer_->schedule(*handler_, fs::path(canary).parent_path(), false);
    // The file itself too: a write through a hard link elsewhere reaches only its own watch.
    observer_->schedule(*handler_, canary, false);
  }
  std::vector<std::string> named;
  for (auto dir : CANARY_DIRS) {
    std::error_code ec;
    if (fs::is_directory(home_ / dir, ec)) named.push_back((home_ / dir).string());
  }
  folder_handler_ = std::make_unique<FolderHandler>(alerts_, named);
  if (!named.empty()) observer_->schedule(*folder_handler_, home_, false);
  MassRewriteHandler::Hooks hooks{[this](const std::string& folder, const std::string& path) {
                                    responder_.prepare(folder, path);
                                  },
                                  [this](const RewriteTrip& trip) { responder_.respond(trip); },
                                  [this](const std::string& path) { responder_.touched(path); },
                                  [this](const std::string& path) { responder_.counted(path); }};
  rewrite_handler_ = std::make_unique<MassRewriteHandler>(folders_, std::move(hooks), clock_);
  for (const auto& folder : folders_) observer_->schedule(*rewrite_handler_, folder, true);
  responder_.start();
  observer_->start();
  log_.info("Ransomware monitor active: %d canaries deployed",
            static_cast<int>(canary_paths_.size()));
  log_.info("Watching %d folders for mass rewrites (response: %s)",
            static_cast<int>(folders_.size()),
            std::string(response::response_mode_name(responder_.mode())).c_str());
}

void RansomwareMonitor::stop() {
  observer_->stop(std::chrono::seconds(5));
  responder_.stop();
}

}  // namespace endpoint::monitor
