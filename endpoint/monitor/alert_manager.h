// Alerts and the one alert manager every endpoint monitor reports to.
//
// Threads: `emit` is called from the loop thread and from the file watchers' threads; it only
// appends under the buffer lock and logs. `flush` runs on a worker thread, never two at once; it
// swaps the buffer under the lock and does all database work outside it.
#pragma once

#include <atomic>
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

namespace endpoint {
class EventLog;
}
namespace endpoint::cloud {
class CloudForwarder;
}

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
  // ATT&CK ids ("TA0003", "T1546.004"), carried into the event for the cloud and the event log.
  std::vector<std::string> mitre_tactics;
  std::vector<std::string> mitre_techniques;
};

// The event an alert becomes for the cloud: the mapped category and severity, title, description,
// source ("endpoint_monitor" when empty), timestamp and ATT&CK ids; details are not carried.
ocsf::SecurityEvent to_security_event(const Alert& alert);

// How many alerts the buffer holds while the store cannot be written; beyond it the oldest go.
inline constexpr std::size_t MAX_BUFFERED_ALERTS = 100000;

class AlertManager {
 public:
  // Creates the store "alerts.db" in `data_dir` (the endpoint DATA_DIR by default) with its
  // table and indexes. A store that is not a database or fails SQLite's quick check is moved
  // aside to "alerts.db.corrupt-<unix time>" (with its journal) and a fresh one is made, with one
  // WARNING naming both paths. Throws when the directory or the store cannot be created.
  // The default constructor also sets up the endpoint logging, so it must first run after the
  // runtime has exported its settings to the environment.
  AlertManager();
  explicit AlertManager(std::filesystem::path data_dir,
                        std::size_t max_buffered = MAX_BUFFERED_ALERTS);

  // Where flushed alerts go as events: the forwarder the runtime started, or none (a dry run, no
  // device token), and then they are only logged and stored. The manager never builds one.
  // Any thread; the forwarder must outlive the manager or be unset first.
  void set_forwarder(cloud::CloudForwarder* forwarder);

  // Where flushed alerts are also written as events, one line each, or none ("off"). Any
  // thread; the log must outlive the manager or be unset first.
  void set_event_log(EventLog* event_log);

  // Takes the alert, logs it at the level its severity maps to, buffers it until the next flush.
  // Any thread; no file or database work beyond the log lines (which the logging core keeps to
  // one line each). When the buffer is full the oldest alert is dropped (counted, and reported by
  // the next flush).
  void emit(Alert alert);

  // Writes every buffered alert to the store in one transaction (insert-or-ignore by id), then
  // hands the alerts not handed over yet to the forwarder when it is enabled. When the store
  // cannot be written, the alerts still go to the forwarder (each exactly once, however many
  // flushes the store keeps failing), the batch goes back to the front of the buffer, in order,
  // for the next flush, and the failure is thrown; the first failure of a run of them logs one
  // WARNING, and the first flush that stores again logs one INFO line. A store found damaged
  // (not a database, corrupt) is moved aside as at construction and the batch written to a fresh
  // one. One WARNING per flush counts alerts dropped for lack of room since the previous one. An
  // empty buffer touches nothing. After the forwarder, each alert is written once to the event
  // log when there is one, whether or not the store could be written. Text columns are stored as
  // valid UTF-8 (ill-formed bytes as U+FFFD), the details as JSON text. A worker thread; flushes
  // that overlap (the one at stop) each write their own batch.
  void flush();

  // Alerts waiting for the next flush.
  std::size_t buffered() const;

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  // An alert waiting for the store, and whether the forwarder has it already.
  struct Pending {
    Alert alert;
    bool forwarded = false;
    bool logged = false;  // written to the event log
  };

  // Submits the alerts of the batch not yet forwarded to the forwarder when there is one and it
  // is enabled, and marks them; a failure is logged at DEBUG and never reaches the caller.
  void forward_to_cloud(std::deque<Pending>& batch);

  // Writes the alerts of the batch not yet in the event log to it, and marks them; never throws.
  void write_event_log(std::deque<Pending>& batch);

  // Opens the store and makes its table; a damaged store is moved aside and made anew.
  void prepare_store();
  // Moves the damaged store and its journal files aside, logging the WARNING; throws when the
  // store cannot be moved.
  void set_aside(const std::string& reason);
  void store(const std::deque<Pending>& batch);
  void report_dropped();

  std::filesystem::path db_path_;
  std::size_t max_buffered_;
  common::logging::Logger& log_;
  std::atomic<cloud::CloudForwarder*> forwarder_{nullptr};
  std::atomic<EventLog*> event_log_{nullptr};
  std::atomic<bool> store_failing_{false};  // between a failed flush and the next good one
  mutable std::mutex buffer_mutex_;
  std::deque<Pending> buffer_;  // guarded by buffer_mutex_
  std::size_t dropped_ = 0;     // guarded by buffer_mutex_; alerts dropped since the last report
};

}  // namespace endpoint::monitor
