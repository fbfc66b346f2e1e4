// Alerts and the one alert manager every endpoint monitor reports to.
//
// Durability: an alert is in the store about a second after `emit` (the group commit), long
// before the minute's `flush` hands it to the cloud forwarder; a row's `forwarded` column turns 1
// once the forwarder has delivered or queued the alert, and a later run hands the rows still at
// 0 (up to 7 days old) to the forwarder again. A kill costs at most a duplicate, never an alert.
//
// Threads: `emit` is called from the loop thread and from the file watchers' threads; it only
// appends under the buffer lock, logs, and wakes the group commit thread "alert-commit". `commit`
// (that thread) and `flush` (a worker thread) take turns; each swaps the buffer under the lock and
// does all database work outside it. The forwarder's thread marks forwarded rows through its
// delivery listener, on connections of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
// Stored alerts of earlier runs handed to the forwarder again by one flush.
inline constexpr std::size_t RESUBMIT_PAGE = 5000;
// The shortest time between the starts of two group commits.
inline constexpr std::chrono::milliseconds GROUP_COMMIT_SPACING{1000};
// How far back a flush looks for stored alerts that never reached the forwarder's safe keeping:
// the offline queue's age limit, 7 days.
inline constexpr double RESUBMIT_MAX_AGE_SECONDS = 7 * 86400.0;

// Marks the rows of `alert_ids` in the store at `db_path` as forwarded (delivered to the cloud or
// in the offline queue), in one transaction. Any thread; a failure is logged at DEBUG (the rows
// are then handed over again by a later run).
void mark_forwarded(const std::filesystem::path& db_path,
                    const std::vector<std::string>& alert_ids);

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
  // device token), and then they are only logged and stored. The manager never builds one. Sets
  // the forwarder's delivery listener, which marks delivered and queued alerts in the store.
  // Any thread; the forwarder must outlive the manager or be unset first.
  void set_forwarder(cloud::CloudForwarder* forwarder);

  // Where flushed alerts are also written as events, one line each, or none ("off"). Any
  // thread; the log must outlive the manager or be unset first.
  void set_event_log(EventLog* event_log);

  // Starts the group commit: the thread "alert-commit" runs `commit` once alerts wait for the
  // store, at most once per `spacing` (one fsync-backed commit per second under a flood), so
  // that an alert is on disk about a second after its emit, whatever the loop or the worker pool
  // are busy with. A failure is logged at DEBUG; the alerts wait for the next commit or flush.
  // Once, before the first emit; the destructor stops the thread.
  void start_group_commit(std::chrono::milliseconds spacing = GROUP_COMMIT_SPACING);
  // Group commits made so far that stored at least one alert.
  std::size_t group_commits() const { return group_commits_.load(); }

  ~AlertManager();
  AlertManager(const AlertManager&) = delete;
  AlertManager& operator=(const AlertManager&) = delete;

  // Takes the alert, logs it at the level its severity maps to, buffers it until the next commit
  // and flush. Any thread; no file or database work beyond the log lines (which the logging core
  // keeps to one line each). When the buffer is full the oldest alert is dropped (counted, and
  // reported by the next flush).
  void emit(Alert alert);

  // One group commit: writes the alerts emitted since the last commit or flush to the store in
  // one transaction (insert-or-ignore by id), so that they survive a kill of the process; they
  // stay buffered for the flush, which forwards them. Returns how many were taken. A store that
  // cannot be written keeps them for the next commit or flush and throws, as `flush` does. A
  // worker thread; commits and flushes never overlap (they take turns).
  std::size_t commit();

  // Writes every buffered alert not committed yet to the store in one transaction
  // (insert-or-ignore by id), then hands the alerts not handed over yet to the forwarder when it
  // is enabled, each with its id as the receipt: once the forwarder has delivered or queued it,
  // its row is marked `forwarded` = 1. With an enabled forwarder, each flush also hands over up
  // to RESUBMIT_PAGE rows that earlier runs stored within the offline queue's 7 days and that
  // never reached the forwarder's safe keeping (`forwarded` = 0), oldest first, until none is
  // left. When the store cannot be written, the alerts still go to the forwarder (each exactly
  // once, however many flushes the store keeps failing), the alerts not stored go back to the
  // front of the buffer, in order, for the next commit or flush, and the failure is thrown; the
  // first failure of a run of them logs one WARNING, and the first write that stores again logs
  // one INFO line. A store found damaged (not a database, corrupt) is moved aside as at
  // construction and the batch written to a fresh one. One WARNING per flush counts alerts
  // dropped for lack of room since the previous one. An empty buffer (and nothing to hand over
  // again) touches nothing. After the forwarder, each alert of this run is written once to the
  // event log when there is one, whether or not the store could be written. Text columns are
  // stored as valid UTF-8 (ill-formed bytes as U+FFFD), the details as JSON text. A worker
  // thread; flushes that overlap (the one at stop) take turns.
  void flush();

  // Alerts waiting for the next flush.
  std::size_t buffered() const;

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  // An alert waiting for the flush, and what has been done with it.
  struct Pending {
    Alert alert;
    bool stored = false;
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
  // Writes the alerts of the batch not stored yet and marks them; a damaged store is set aside
  // and the batch written to a fresh one. The failure, or null.
  std::exception_ptr store_unstored(std::deque<Pending>& batch);
  void store(const std::deque<Pending>& batch);
  // The next page of rows of earlier runs still to be handed to the forwarder.
  std::deque<Pending> load_unforwarded();
  // Puts the alerts of `batch` not stored back at the front of the unstored ones, within the
  // bound, and logs the first failure of a run of them.
  void keep_unstored(std::deque<Pending>& batch, const std::exception_ptr& failure);
  void note_stored();
  void report_dropped();

  std::filesystem::path db_path_;
  std::size_t max_buffered_;
  common::logging::Logger& log_;
  std::atomic<cloud::CloudForwarder*> forwarder_{nullptr};
  std::atomic<EventLog*> event_log_{nullptr};
  std::atomic<bool> store_failing_{false};  // between a failed write and the next good one
  void group_commit_loop(std::chrono::milliseconds spacing);

  // The group commit thread and its wake-up; `commit_wanted_` and `commit_stopping_` are guarded
  // by commit_mutex_, which is never held with another lock.
  std::thread commit_thread_;
  std::mutex commit_mutex_;
  std::condition_variable commit_wake_;
  bool commit_wanted_ = false;
  bool commit_stopping_ = false;
  std::atomic<std::size_t> group_commits_{0};
  // Held by a commit or a flush for its whole run: they take turns.
  std::mutex turn_mutex_;
  // Rows of earlier runs still to be handed to the forwarder: rowid after `resubmit_after_` up
  // to `resubmit_until_` (the last row when the manager was made). Guarded by turn_mutex_.
  std::int64_t resubmit_after_ = 0;
  std::int64_t resubmit_until_ = 0;
  mutable std::mutex buffer_mutex_;
  // Guarded by buffer_mutex_: alerts stored and waiting for the flush (older), then alerts not
  // stored yet (newer), each in emission order.
  std::deque<Pending> stored_;
  std::deque<Pending> unstored_;
  bool commit_requested_ = false;   // since the last take of the unstored alerts
  std::size_t dropped_ = 0;         // alerts dropped unstored since the last report
  std::size_t dropped_stored_ = 0;  // stored alerts dropped before their flush since then
};

}  // namespace endpoint::monitor
