#include "endpoint/monitor/ransomware_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/environment.h"
#include "endpoint/logging_config.h"
#include "platform/host_command.h"

namespace endpoint::monitor {
namespace fs = std::filesystem;

CanaryHandler::CanaryHandler(AlertManager& alerts, const std::set<std::string>& canary_paths,
                             std::function<void(const std::string&)> on_tripped)
    : alerts_(alerts), canary_paths_(canary_paths), on_tripped_(std::move(on_tripped)) {}

// A name appearing at a canary's path means something was renamed over it (the canary itself
// cannot be made again while it stands): its content is no longer ours.
void CanaryHandler::on_created(const platform::FsEvent& event) { handle(false, event.path); }

void CanaryHandler::on_modified(const platform::FsEvent& event) { handle(false, event.path); }

void CanaryHandler::on_deleted(const platform::FsEvent& event) { handle(true, event.path); }

void CanaryHandler::handle(bool deleted, const std::string& path) {
  if (canary_paths_.count(path) == 0 || !alerted_.insert(path).second) return;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["path"] = path;
  if (deleted) {
    alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                       "RANSOMWARE: Canary file deleted",
                       path + " was deleted — possible ransomware activity", "ransomware_monitor",
                       std::move(details)));
  } else {
    details["fix"] =
        "IMMEDIATELY: disconnect from network, check for encrypted files, do NOT pay ransom.";
    alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                       "RANSOMWARE: Canary file modified",
                       path + " was modified — possible ransomware encryption",
                       "ransomware_monitor", std::move(details)));
  }
  if (on_tripped_) on_tripped_(path);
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
  for (auto dir : CANARY_DIRS) {
    std::error_code ec;
    if (fs::is_directory(home / dir, ec)) folders_.push_back((home / dir).string());
    plant(home / dir);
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
  log_.info("Canary deployed: %s", canary.c_str());
}

void RansomwareMonitor::start() {
  handler_ =
      std::make_unique<CanaryHandler>(alerts_, canary_paths_, [this](const std::string& path) {
        responder_.respond(RewriteTrip{"canary", {fs::path(path).parent_path().string()}, {path}});
      });
  for (const auto& canary : canary_paths_) {
    observer_->schedule(*handler_, fs::path(canary).parent_path(), false);
  }
  MassRewriteHandler::Hooks hooks{[this] { responder_.prepare(); },
                                  [this](const RewriteTrip& trip) { responder_.respond(trip); }};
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
