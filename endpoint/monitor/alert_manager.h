// Alerts and the one alert manager every endpoint monitor reports to.
//
// Threads: `emit` is called from the loop thread and from the file watchers' threads; it only
// appends under the buffer lock and logs. `flush` runs on a worker thread, never two at once; it
// swaps the buffer under the lock and does all database work outside it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace endpoint::monitor {

enum class Severity { CRITICAL, HIGH, MEDIUM, LOW, INFO };
enum class AlertCategory { PROCESS, NETWORK, FILE_INTEGRITY, AUTH, DNS, SYSTEM };

// "critical", "high", ... and "process", "network", "file_integrity", ...
std::string_view to_string(Severity severity);
std::string_view to_string(AlertCategory category);

struct Alert {
  // An empty `alert_id` is generated at once: "<category>-<milliseconds>-<8 hex digits>".
  // `timestamp` defaults to the wall-clock time of construction (seconds with fraction).
  Alert(Severity severity, AlertCategory category, std::string title, std::string description,
        std::string source = {}, nlohmann::ordered_json details = nlohmann::ordered_json::object(),
        std::optional<double> timestamp = std::nullopt, std::string alert_id = {});

  Severity severity;
  AlertCategory category;
  std::string title;
  std::string description;
  std::string source;
  nlohmann::ordered_json details;
  double timestamp;
  std::string alert_id;
};

class AlertManager {
 public:
  // Creates the store "alerts.db" in `data_dir` (the endpoint DATA_DIR by default) with its
  // table and indexes. Throws when the directory or the store cannot be created.
  AlertManager();
  explicit AlertManager(std::filesystem::path data_dir);

  // Takes the alert, logs it at the level its severity maps to, buffers it until the next flush.
  void emit(Alert alert);

  // Writes every buffered alert to the store in one transaction, then forwards them. A storage
  // failure throws (the batch is lost); forwarding failures never reach the caller.
  void flush();

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  void forward_to_cloud(const std::vector<Alert>& alerts);

  std::filesystem::path db_path_;
  std::mutex buffer_mutex_;
  std::vector<Alert> buffer_;  // guarded by buffer_mutex_
};

}  // namespace endpoint::monitor
