// Alerts and the one alert manager every endpoint monitor reports to.
//
// Threads: `emit` is called from the loop thread and from the file watchers' threads; it only
// appends under the buffer lock and logs. `flush` runs on a worker thread, never two at once; it
// swaps the buffer under the lock and does all database work outside it.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "endpoint/ocsf/events.h"

namespace endpoint::monitor {

enum class Severity { CRITICAL, HIGH, MEDIUM, LOW, INFO };
enum class AlertCategory { PROCESS, NETWORK, FILE_INTEGRITY, AUTH, DNS, SYSTEM };

// "critical", "high", ... and "process", "network", "file_integrity", ...
std::string_view to_string(Severity severity);
std::string_view to_string(AlertCategory category);

// The mapping tables: the log level `emit` uses, and the event numbers used when forwarding.
common::logging::Level log_level_for(Severity severity);
ocsf::SeverityID severity_id_for(Severity severity);
ocsf::CategoryUID category_uid_for(AlertCategory category);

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

// The event an alert becomes for the cloud: the mapped category and severity, title, description,
// source ("endpoint_monitor" when empty) and timestamp; details are not carried.
ocsf::SecurityEvent to_security_event(const Alert& alert);

// How many alerts the buffer holds while the store cannot be written; beyond it the oldest go.
inline constexpr std::size_t MAX_BUFFERED_ALERTS = 100000;

class AlertManager {
 public:
  // Creates the store "alerts.db" in `data_dir` (the endpoint DATA_DIR by default) with its
  // table and indexes. Throws when the directory or the store cannot be created.
  // The default constructor also sets up the endpoint logging, so it must first run after the
  // runtime has exported its settings to the environment.
  AlertManager();
  explicit AlertManager(std::filesystem::path data_dir,
                        std::size_t max_buffered = MAX_BUFFERED_ALERTS);

  // Takes the alert, logs it at the level its severity maps to, buffers it until the next flush.
  // Any thread; no file or database work beyond the log lines. In those lines the title and the
  // description have their control characters escaped and ill-formed UTF-8 replaced by U+FFFD,
  // so each record stays one line. When the buffer is full the oldest alert is dropped (counted,
  // and reported by the next flush).
  void emit(Alert alert);

  // Writes every buffered alert to the store in one transaction (insert-or-ignore by id). When
  // the store cannot be written, the batch goes back to the front of the buffer, in order, for
  // the next flush, and the failure is thrown. One WARNING per flush counts alerts dropped for
  // lack of room since the previous one. An empty buffer touches nothing. Text columns are
  // stored as valid UTF-8 (ill-formed bytes as U+FFFD), the details as JSON text.
  // A worker thread; flushes that overlap (the one at stop) each write their own batch.
  void flush();

  // Alerts waiting for the next flush.
  std::size_t buffered() const;

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  // Submits the stored batch to the process's cloud forwarder when it is enabled; a failure is
  // logged at DEBUG and never reaches the caller.
  void forward_to_cloud(const std::deque<Alert>& alerts);

  void store(const std::deque<Alert>& batch);
  void report_dropped();

  std::filesystem::path db_path_;
  std::size_t max_buffered_;
  common::logging::Logger& log_;
  mutable std::mutex buffer_mutex_;
  std::deque<Alert> buffer_;  // guarded by buffer_mutex_
  std::size_t dropped_ = 0;   // guarded by buffer_mutex_; alerts dropped since the last report
};

}  // namespace endpoint::monitor
