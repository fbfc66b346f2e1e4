#include "endpoint/monitor/ransomware_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "endpoint/logging_config.h"
#include "platform/host_command.h"

namespace endpoint::monitor {
namespace fs = std::filesystem;

CanaryHandler::CanaryHandler(AlertManager& alerts, const std::set<std::string>& canary_paths)
    : alerts_(alerts), canary_paths_(canary_paths) {}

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
}

RansomwareMonitor::RansomwareMonitor(AlertManager& alerts, fs::path home)
    : alerts_(alerts),
      log_(get_monitor_logger("ransomware")),
      observer_(platform::make_fs_watcher(log_)) {
  for (auto dir : CANARY_DIRS) plant(home / dir);
}

RansomwareMonitor::~RansomwareMonitor() = default;

namespace {

void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + path.string());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void RansomwareMonitor::plant(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const fs::path canary = folder / CANARY_FILENAME;

  // Only a new regular file is ever written: whatever already stands at the path (an earlier
  // canary, or a link that would lead the write elsewhere) is left as it is.
  int fd = ::open(canary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST) {
    if (errno == EACCES || errno == EPERM) {
      log_.debug("Cannot deploy canary in %s", folder.c_str());
      return;
    }
    throw std::system_error(errno, std::generic_category(), "create " + canary.string());
  }
  if (fd >= 0) {
    try {
      write_all(fd, CANARY_CONTENT, canary);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "close " + canary.string());
    }
    if (platform::os_name() == "Darwin") {
      // The exit status and output do not matter; a command that never ends does.
      if (!platform::run_command({"chflags", "hidden", canary.string()}, std::chrono::seconds(5))) {
        throw std::runtime_error("chflags hidden did not finish: " + canary.string());
      }
    }
  }
  canary_paths_.insert(canary.string());
  log_.info("Canary deployed: %s", canary.c_str());
}

void RansomwareMonitor::start() {
  handler_ = std::make_unique<CanaryHandler>(alerts_, canary_paths_);
  for (const auto& canary : canary_paths_) {
    observer_->schedule(*handler_, fs::path(canary).parent_path(), false);
  }
  observer_->start();
  log_.info("Ransomware monitor active: %d canaries deployed",
            static_cast<int>(canary_paths_.size()));
}

void RansomwareMonitor::stop() { observer_->stop(std::chrono::seconds(5)); }

}  // namespace endpoint::monitor
