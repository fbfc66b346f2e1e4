/*
 * Buffers alerts from the monitors, stores them in an SQLite alerts table and passes each batch on
 * to the cloud forwarder and the local event log. `emit` logs an alert, queues it in `unstored_`
 * and wakes the group-commit thread, whose `commit` moves the alerts it stored to `stored_`.
 * `flush` takes both queues, stores what is still unstored and hands the batch on; the flags in
 * Pending keep each step from repeating. `turn_mutex_` keeps `commit` and `flush` apart, and
 * `buffer_mutex_` guards only the queues and drop counts. A damaged store is renamed aside and
 * replaced, and rows of earlier runs are paged back to the forwarder.
 */
#include "endpoint/monitor/alert_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "common/json_text.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "endpoint/cloud/forwarder.h"
#include "endpoint/config.h"
#include "endpoint/event_log.h"
#include "endpoint/logging_config.h"
#include "endpoint/monitor/attack_map.h"
#include "platform/random.h"
#include "platform/thread_name.h"

namespace endpoint::monitor {
namespace {

namespace lg = common::logging;

// Severity and category are stored as their lower-case names and read back with severity_named and
// category_named; `forwarded` starts at 0 and only mark_forwarded sets it.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS alerts ("
    "alert_id TEXT PRIMARY KEY, "
    "timestamp REAL NOT NULL, "
    "severity TEXT NOT NULL, "
    "category TEXT NOT NULL, "
    "title TEXT NOT NULL, "
    "description TEXT, "
    "source TEXT, "
    "details TEXT, "
    "notified INTEGER DEFAULT 0, "
    "forwarded INTEGER DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_alerts_timestamp ON alerts(timestamp DESC);"
    "CREATE INDEX IF NOT EXISTS idx_alerts_severity ON alerts(severity);";

// The forwarded = 0 condition makes a repeated delivery of the same id change nothing.
constexpr const char* kMarkForwarded =
    "UPDATE alerts SET forwarded = 1 WHERE alert_id = ? AND forwarded = 0";

// One page of resubmission: rows in (after, until] that are unforwarded and not older than the
// cutoff, in rowid order, so the last rowid read is where the next page starts.
constexpr const char* kUnforwarded =
    "SELECT rowid, alert_id, timestamp, severity, category, title, description, source "
    "FROM alerts WHERE rowid > ? AND rowid <= ? AND forwarded = 0 AND timestamp >= ? "
    "ORDER BY rowid LIMIT ?";

// OR IGNORE skips an alert_id already in the table without raising an error.
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO alerts "
    "(alert_id, timestamp, severity, category, title, description, source, details) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Upper-case names for the "[SEVERITY]" prefix of the log line; the lower-case to_string names are
// what gets stored.
std::string_view upper_name(Severity severity) {
  switch (severity) {
    case Severity::CRITICAL:
      return "CRITICAL";
    case Severity::HIGH:
      return "HIGH";
    case Severity::MEDIUM:
      return "MEDIUM";
    case Severity::LOW:
      return "LOW";
    case Severity::INFO:
      return "INFO";
  }
  return "INFO";
}

// Critical, high and medium alerts also get the "[ALERT]" notification line.
bool notifies(Severity severity) {
  return severity == Severity::CRITICAL || severity == Severity::HIGH ||
         severity == Severity::MEDIUM;
}

// Ids read category-milliseconds-hex; for example, timestamp 12.5 in category DNS gives
// "dns-12500-" followed by 8 random hex digits.
std::string new_alert_id(AlertCategory category, double timestamp) {
  const double ms = timestamp * 1000;
  // The range check keeps the cast to int64 defined; values outside it, infinities and NaN all put
  // 0 in the id.
  const bool representable = ms > -9.2e18 && ms < 9.2e18;  // false for NaN too
  unsigned char bytes[4];
  platform::random_bytes(bytes, sizeof bytes);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::string id(to_string(category));
  id += '-';
  id += std::to_string(representable ? static_cast<std::int64_t>(ms) : 0);
  id += '-';
  id += hex;
  return id;
}

// The reverse of to_string; a name that is not one of the five lower-case names, such as "HIGH",
// gives nullopt.
std::optional<Severity> severity_named(std::string_view name) {
  for (Severity s :
       {Severity::CRITICAL, Severity::HIGH, Severity::MEDIUM, Severity::LOW, Severity::INFO}) {
    if (to_string(s) == name) return s;
  }
  return std::nullopt;
}

std::optional<AlertCategory> category_named(std::string_view name) {
  for (AlertCategory c :
       {AlertCategory::PROCESS, AlertCategory::NETWORK, AlertCategory::FILE_INTEGRITY,
        AlertCategory::AUTH, AlertCategory::DNS, AlertCategory::SYSTEM}) {
    if (to_string(c) == name) return c;
  }
  return std::nullopt;
}

// A store SQLite cannot read as a database, or finds corrupt: it will not heal by itself.
bool is_damage(const common::sqlite::Error& e) {
  // Extended result codes carry the primary code in their low byte, so the extended variants of
  // SQLITE_CORRUPT count as damage too.
  const int primary = e.code() & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Used right after set_aside, when the file at `db_path` is new.
void create_schema(const std::filesystem::path& db_path) {
  common::sqlite::Connection db(db_path);
  common::sqlite::Transaction tx(db);
  db.exec(kSchema);
  tx.commit();
}

// Logging is set up before paths() is read, as event_log_path does.
std::filesystem::path endpoint_data_dir() {
  setup_logging();
  return paths().DATA_DIR;
}

}  // namespace

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::CRITICAL:
      return "critical";
    case Severity::HIGH:
      return "high";
    case Severity::MEDIUM:
      return "medium";
    case Severity::LOW:
      return "low";
    case Severity::INFO:
      return "info";
  }
  return "info";
}

std::string_view to_string(AlertCategory category) {
  switch (category) {
    case AlertCategory::PROCESS:
      return "process";
    case AlertCategory::NETWORK:
      return "network";
    case AlertCategory::FILE_INTEGRITY:
      return "file_integrity";
    case AlertCategory::AUTH:
      return "auth";
    case AlertCategory::DNS:
      return "dns";
    case AlertCategory::SYSTEM:
      return "system";
  }
  return "system";
}

// One log level per severity for the alert's "[SEVERITY] category: title" line; INFO alerts go to
// DEBUG.
lg::Level log_level_for(Severity severity) {
  switch (severity) {
    case Severity::CRITICAL:
      return lg::Level::CRITICAL;
    case Severity::HIGH:
      return lg::Level::ERROR;
    case Severity::MEDIUM:
      return lg::Level::WARNING;
    case Severity::LOW:
      return lg::Level::INFO;
    case Severity::INFO:
      return lg::Level::DEBUG;
  }
  return lg::Level::INFO;
}

ocsf::SeverityID severity_id_for(Severity severity) {
  switch (severity) {
    case Severity::CRITICAL:
      return ocsf::SeverityID::CRITICAL;
    case Severity::HIGH:
      return ocsf::SeverityID::HIGH;
    case Severity::MEDIUM:
      return ocsf::SeverityID::MEDIUM;
    case Severity::LOW:
      return ocsf::SeverityID::LOW;
    case Severity::INFO:
      return ocsf::SeverityID::INFORMATIONAL;
  }
  return ocsf::SeverityID::UNKNOWN;
}

// PROCESS, FILE_INTEGRITY and SYSTEM map to system activity, and NETWORK and DNS to network
// activity; FINDINGS is reached only for a value outside the enum.
ocsf::CategoryUID category_uid_for(AlertCategory category) {
  switch (category) {
    case AlertCategory::PROCESS:
      return ocsf::CategoryUID::SYSTEM_ACTIVITY;
    case AlertCategory::NETWORK:
      return ocsf::CategoryUID::NETWORK_ACTIVITY;
    case AlertCategory::FILE_INTEGRITY:
      return ocsf::CategoryUID::SYSTEM_ACTIVITY;
    case AlertCategory::AUTH:
      return ocsf::CategoryUID::IDENTITY_ACTIVITY;
    case AlertCategory::DNS:
      return ocsf::CategoryUID::NETWORK_ACTIVITY;
    case AlertCategory::SYSTEM:
      return ocsf::CategoryUID::SYSTEM_ACTIVITY;
  }
  return ocsf::CategoryUID::FINDINGS;
}

Alert::Alert(Severity severity, AlertCategory category, std::string title, std::string description,
             std::string source, nlohmann::ordered_json details, std::optional<double> timestamp,
             std::string alert_id)
    : severity(severity),
      category(category),
      title(std::move(title)),
      description(std::move(description)),
      source(std::move(source)),
      details(std::move(details)),
      timestamp(timestamp ? *timestamp : ocsf::wall_clock_now()),
      alert_id(std::move(alert_id)) {
  // `{}` passed for the details makes a JSON null; the store keeps "{}" for "no details".
  if (this->details.is_null()) this->details = nlohmann::ordered_json::object();
  // The id is built from the final timestamp, so an alert given none gets the current wall-clock
  // time in its id too.
  if (this->alert_id.empty()) this->alert_id = new_alert_id(category, this->timestamp);
}

ocsf::SecurityEvent to_security_event(const Alert& alert) {
  ocsf::SecurityEvent event(category_uid_for(alert.category), severity_id_for(alert.severity),
                            alert.title);
  event.message = alert.description;
  // An alert with no source is named "endpoint_monitor" in the event.
  event.source = alert.source.empty() ? "endpoint_monitor" : alert.source;
  event.time = alert.timestamp;
  event.mitre_tactics = alert.mitre_tactics;
  event.mitre_techniques = alert.mitre_techniques;
  return event;
}

AlertManager::AlertManager() : AlertManager(endpoint_data_dir()) {}

// A bound of 0 becomes 1, so `emit` always keeps at least the newest alert.
AlertManager::AlertManager(std::filesystem::path data_dir, std::size_t max_buffered)
    : db_path_(data_dir / "alerts.db"),
      max_buffered_(max_buffered < 1 ? 1 : max_buffered),
      log_(lg::get_logger("endpoint.monitor.alerts")) {
  std::filesystem::create_directories(data_dir);
  // prepare_store runs first, so the read-only open below finds a readable store that has the
  // table.
  prepare_store();
  // What earlier runs stored; a flush hands on what of it never reached the forwarder.
  common::sqlite::Connection db(db_path_, common::sqlite::OpenMode::ReadOnly);
  auto last = db.prepare("SELECT coalesce(max(rowid), 0) FROM alerts");
  // The highest rowid at start. Rows this run inserts lie above it, so load_unforwarded never
  // pages them; an empty table gives 0.
  resubmit_until_ = last.step() ? last.column_int64(0) : 0;
}

void AlertManager::prepare_store() {
  std::string damage;
  try {
    {
      common::sqlite::Connection db(db_path_);
      std::string verdict;
      {
        // quick_check(1) reports at most one problem; "ok" means none.
        auto check = db.prepare("PRAGMA quick_check(1)");
        verdict = check.step() ? check.column_text(0) : "no verdict";
      }
      if (verdict == "ok") {
        common::sqlite::Transaction tx(db);
        db.exec(kSchema);
        tx.commit();
        return;
      }
      // Only the first 200 bytes of the verdict go into the warning.
      damage = "quick_check: " + verdict.substr(0, 200);
    }
  } catch (const common::sqlite::Error& e) {
    // Errors that are not damage, such as a busy or unwritable file, reach the caller unchanged.
    if (!is_damage(e)) throw;
    damage = e.what();
  }
  // The connection closed at the end of its block, before the file is renamed.
  set_aside(damage);
  create_schema(db_path_);
}

void AlertManager::set_aside(const std::string& reason) {
  namespace fs = std::filesystem;
  const auto missing = [](const fs::path& path) {
    std::error_code ec;
    // symlink_status is used so that a link, even a dangling one, is not taken for a free name.
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  };
  const std::string base =
      db_path_.string() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  fs::path aside = base;
  // A second damaged store within the same second keeps the first one's copy.
  for (int n = 2; !missing(aside); ++n) aside = base + "." + std::to_string(n);
  // If this rename throws, the damaged store stays in place and `resubmit_after_` is unchanged.
  fs::rename(db_path_, aside);
  // A journal left beside the fresh store would be played back into it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const fs::path from = db_path_.string() + suffix;
    if (missing(from)) continue;
    std::error_code ec;
    fs::rename(from, aside.string() + suffix, ec);
    // A side file that cannot be moved is removed instead, so it never stays beside the fresh
    // store.
    if (ec) fs::remove(from);
  }
  // The rows of earlier runs went aside with the store.
  resubmit_after_ = resubmit_until_;
  log_.warning("Alert store %s is damaged (%s); moved it to %s and started a fresh store",
               db_path_.c_str(), reason.c_str(), aside.c_str());
}

void AlertManager::set_forwarder(cloud::CloudForwarder* forwarder) {
  if (forwarder != nullptr) {
    // The path, not the manager: a flush of a thread that `stop` abandoned may settle late.
    forwarder->set_delivery_listener(
        [path = db_path_](const std::vector<std::string>& ids) { mark_forwarded(path, ids); });
  }
  // `forwarder_` and `event_log_` are atomics that each flush reads without a lock.
  forwarder_.store(forwarder);
}

void AlertManager::set_event_log(EventLog* event_log) { event_log_.store(event_log); }

AlertManager::~AlertManager() {
  {
    std::lock_guard lock(commit_mutex_);
    // The flag is set under `commit_mutex_` so the loop's wait predicates cannot miss it.
    commit_stopping_ = true;
  }
  commit_wake_.notify_all();
  if (commit_thread_.joinable()) commit_thread_.join();
}

void AlertManager::start_group_commit(std::chrono::milliseconds spacing) {
  // A second call while the thread runs does nothing.
  if (commit_thread_.joinable()) return;
  commit_thread_ = std::thread([this, spacing] {
    platform::set_current_thread_name("alert-commit");
    group_commit_loop(spacing);
  });
}

void AlertManager::group_commit_loop(std::chrono::milliseconds spacing) {
  using Clock = std::chrono::steady_clock;
  // `last` starts one full spacing back, so the first request is committed without waiting.
  Clock::time_point last = Clock::now() - spacing;
  std::unique_lock lock(commit_mutex_);
  for (;;) {
    commit_wake_.wait(lock, [this] { return commit_wanted_ || commit_stopping_; });
    // The spacing: alerts emitted meanwhile join this commit.
    commit_wake_.wait_until(lock, last + spacing, [this] { return commit_stopping_; });
    if (commit_stopping_) return;
    // Cleared before unlocking, so a request made during commit() wakes the next round.
    commit_wanted_ = false;
    lock.unlock();
    last = Clock::now();
    try {
      // Failures are logged only at DEBUG because keep_unstored already warns once per episode.
      if (commit() > 0) group_commits_.fetch_add(1);
    } catch (...) {
      log_.failure(lg::Level::DEBUG, std::current_exception(), "Alert commit error");
    }
    lock.lock();
  }
}

void AlertManager::emit(Alert alert) {
  // ATT&CK ids from the one table, for the alerts whose monitor did not set them.
  fill_attack_ids(alert);
  // The lines are made before the alert goes into the buffer, where a flush may take it at once.
  // Title and description come from outside; the logging core escapes them.
  const lg::Level level = log_level_for(alert.severity);
  std::string line;
  // The line is built only when its level is enabled; an empty line means nothing is written
  // below.
  if (log_.enabled(level)) {
    line.reserve(32 + alert.title.size());
    line += '[';
    line += upper_name(alert.severity);
    line += "] ";
    line += to_string(alert.category);
    line += ": ";
    line += alert.title;
  }
  std::string notice;
  if (notifies(alert.severity) && log_.enabled(lg::Level::WARNING)) {
    notice.reserve(32 + alert.title.size() + alert.description.size());
    notice += "[ALERT] ";
    notice += to_string(alert.severity);
    notice += ": ";
    notice += alert.title;
    notice += " \u2014 ";
    notice += alert.description;
  }

  bool request = false;
  {
    std::lock_guard lock(buffer_mutex_);
    // Example: with `max_buffered_` 3, two stored and one unstored, the oldest stored alert goes;
    // an unstored one goes only when `stored_` is empty.
    if (stored_.size() + unstored_.size() >= max_buffered_) {
      // What is stored already goes first: a later run hands it to the cloud.
      if (!stored_.empty()) {
        stored_.pop_front();
        ++dropped_stored_;
      } else {
        unstored_.pop_front();
        ++dropped_;
      }
    }
    unstored_.push_back({std::move(alert)});
    // Only the emit that turns `commit_requested_` from false to true wakes the committer; commit
    // or flush clears it when taking the queue.
    request = !std::exchange(commit_requested_, true);
  }

  // The lines are written outside `buffer_mutex_`, after the alert is queued.
  if (!line.empty()) log_.write(level, line);
  if (!notice.empty()) log_.write(lg::Level::WARNING, notice);
  if (request) {
    {
      std::lock_guard lock(commit_mutex_);
      commit_wanted_ = true;
    }
    commit_wake_.notify_one();
  }
}

std::size_t AlertManager::buffered() const {
  std::lock_guard lock(buffer_mutex_);
  return stored_.size() + unstored_.size();
}

std::exception_ptr AlertManager::store_unstored(std::deque<Pending>& batch) {
  // A batch the group commit stored whole needs no transaction.
  if (std::all_of(batch.begin(), batch.end(), [](const Pending& p) { return p.stored; })) {
    return nullptr;
  }
  std::exception_ptr failure;
  try {
    store(batch);
  } catch (const common::sqlite::Error& e) {
    failure = std::current_exception();
    // Any error that is not damage is returned as it is, with no second try.
    if (is_damage(e)) {
      // Damage does not heal: the store goes aside, and the batch into a fresh one.
      try {
        set_aside(e.what());
        store(batch);
        failure = nullptr;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // store writes the batch in one transaction, so the flags are set only when all of it
    // committed.
    for (Pending& pending : batch) pending.stored = true;
  }
  return failure;
}

void AlertManager::keep_unstored(std::deque<Pending>& batch, const std::exception_ptr& failure) {
  std::size_t kept = 0;
  {
    // Back to the front, ahead of what was emitted meanwhile, within the bound.
    std::deque<Pending> again;
    for (Pending& pending : batch) {
      // Alerts already stored are not put back; in a failed flush they have already been forwarded
      // and logged.
      if (!pending.stored) again.push_back(std::move(pending));
    }
    kept = again.size();
    std::lock_guard lock(buffer_mutex_);
    for (auto& pending : unstored_) again.push_back(std::move(pending));
    // Example: a bound of 4, one in `stored_`, 3 kept and 2 new gives 1 + 5 > 4, so the two oldest
    // kept alerts are dropped.
    while (stored_.size() + again.size() > max_buffered_ && !again.empty()) {
      again.pop_front();
      ++dropped_;
    }
    unstored_.swap(again);
  }
  // Only the first failure of an episode warns; note_stored ends the episode.
  if (!store_failing_.exchange(true)) {
    log_.warning(
        "Alerts cannot be stored in %s (%s); %zu alerts stay buffered and every flush "
        "tries again",
        db_path_.c_str(), lg::describe_failure(failure).c_str(), kept);
  }
}

void AlertManager::note_stored() {
  if (store_failing_.exchange(false)) {
    log_.info("Alert store %s is writable again", db_path_.c_str());
  }
}

std::size_t AlertManager::commit() {
  // `turn_mutex_` keeps a commit from taking the queue while a flush is storing.
  std::lock_guard turn(turn_mutex_);
  std::deque<Pending> batch;
  {
    std::lock_guard lock(buffer_mutex_);
    batch.swap(unstored_);
    commit_requested_ = false;
  }
  if (batch.empty()) return 0;
  const std::size_t taken = batch.size();
  if (auto failure = store_unstored(batch)) {
    keep_unstored(batch, failure);
    // The alerts are back in `unstored_` when the caller sees the failure.
    std::rethrow_exception(failure);
  }
  note_stored();
  {
    // Everything in `stored_` was emitted before these, and everything unstored after them.
    std::lock_guard lock(buffer_mutex_);
    for (Pending& pending : batch) stored_.push_back(std::move(pending));
  }
  return taken;
}

void AlertManager::flush() {
  std::lock_guard turn(turn_mutex_);
  // Loaded before the queues are taken, so the alerts of earlier runs reach the forwarder ahead of
  // this batch.
  std::deque<Pending> again = load_unforwarded();
  std::deque<Pending> batch;
  {
    std::lock_guard lock(buffer_mutex_);
    // `stored_` first, then `unstored_`, which keeps emit order.
    batch.swap(stored_);
    for (Pending& pending : unstored_) batch.push_back(std::move(pending));
    unstored_.clear();
    commit_requested_ = false;
  }
  if (!again.empty()) forward_to_cloud(again);
  if (batch.empty()) return;
  const std::size_t taken = batch.size();

  if (auto failure = store_unstored(batch)) {
    // The cloud and the event log do not wait for the store; what they have now they are not
    // given again.
    forward_to_cloud(batch);
    write_event_log(batch);
    keep_unstored(batch, failure);
    // Drops are reported before the failure propagates.
    report_dropped();
    std::rethrow_exception(failure);
  }
  note_stored();
  log_.debug("Flushed %zu alerts to storage", taken);
  report_dropped();
  forward_to_cloud(batch);
  write_event_log(batch);
}

std::deque<AlertManager::Pending> AlertManager::load_unforwarded() {
  std::deque<Pending> out;
  // The range is empty when an earlier run left nothing, when every page has been read, or after
  // set_aside.
  if (resubmit_after_ >= resubmit_until_) return out;
  cloud::CloudForwarder* forwarder = forwarder_.load();
  // Nothing is read until there is an enabled forwarder, so the range waits for one.
  if (forwarder == nullptr || !forwarder->enabled()) return out;
  try {
    common::sqlite::Connection db(db_path_, common::sqlite::OpenMode::ReadOnly);
    auto query = db.prepare(kUnforwarded);
    query.bind(1, resubmit_after_)
        .bind(2, resubmit_until_)
        .bind(3, ocsf::wall_clock_now() - RESUBMIT_MAX_AGE_SECONDS)
        .bind(4, static_cast<std::int64_t>(RESUBMIT_PAGE));
    std::int64_t last = resubmit_after_;
    std::size_t rows = 0;
    while (query.step()) {
      ++rows;
      last = query.column_int64(0);
      const auto severity = severity_named(query.column_text(3));
      const auto category = category_named(query.column_text(4));
      // A row this agent did not write is not its to send.
      if (!severity || !category) continue;
      Alert alert(*severity, *category, query.column_text(5), query.column_text(6),
                  query.column_text(7), nlohmann::ordered_json::object(), query.column_double(2),
                  query.column_text(1));
      // Stored by an earlier run, and written to the event log by it when it got so far.
      out.push_back({std::move(alert), true, false, true});
    }
    // A short page ends the range, and a full page moves the start to its last rowid, say 340, so
    // the next flush reads after 340; skipped rows still move `last`.
    resubmit_after_ = rows < RESUBMIT_PAGE ? resubmit_until_ : last;
    if (!out.empty()) {
      log_.info("Handing %zu stored alerts of an earlier run to the cloud forwarder", out.size());
    }
  } catch (...) {
    // The next flush tries again.
    log_.failure(lg::Level::DEBUG, std::current_exception(), "Stored alerts unreadable");
  }
  return out;
}

void AlertManager::store(const std::deque<Pending>& batch) {
  common::sqlite::Connection db(db_path_);
  common::sqlite::Transaction tx(db);
  // The table is made again if the store was removed while the agent runs.
  db.exec(kSchema);
  auto insert = db.prepare(kInsert);
  std::string details;
  // Text from outside is stored as valid UTF-8; valid text is bound as it is.
  auto bind_text = [&insert](int index, const std::string& text) {
    if (common::utf8::is_valid(text)) {
      insert.bind(index, std::string_view(text));
    } else {
      insert.bind(index, std::string_view(common::utf8::repair(text)));
    }
  };
  for (const Pending& pending : batch) {
    // Only unstored alerts are inserted, and the whole batch commits or none of it does.
    if (pending.stored) continue;
    const Alert& alert = pending.alert;
    details.clear();
    common::append_json_text(details, alert.details);
    bind_text(1, alert.alert_id);
    insert.bind(2, alert.timestamp);
    insert.bind(3, to_string(alert.severity));
    insert.bind(4, to_string(alert.category));
    bind_text(5, alert.title);
    bind_text(6, alert.description);
    bind_text(7, alert.source);
    insert.bind(8, std::string_view(details));
    insert.run();
    // reset lets the one prepared insert be bound again for the next alert.
    insert.reset();
  }
  tx.commit();
}

void AlertManager::forward_to_cloud(std::deque<Pending>& batch) {
  cloud::CloudForwarder* forwarder = forwarder_.load();
  if (forwarder == nullptr) return;
  try {
    if (!forwarder->enabled()) return;
    for (Pending& pending : batch) {
      // The flag is set only after submit returns, so a throw leaves the rest unmarked; alerts
      // that keep_unstored puts back keep their flag and are not submitted again.
      if (pending.forwarded) continue;
      forwarder->submit(to_security_event(pending.alert), pending.alert.alert_id);
      pending.forwarded = true;
    }
  } catch (...) {
    // What was submitted stays submitted; the rest of a stored batch is not forwarded.
    log_.failure(lg::Level::DEBUG, std::current_exception(), "Cloud forwarding unavailable");
  }
}

void AlertManager::write_event_log(std::deque<Pending>& batch) {
  EventLog* event_log = event_log_.load();
  if (event_log == nullptr) return;
  try {
    // Facts are built only for the OCSF formats; the agent format takes bare events.
    if (event_log->wants_facts()) {
      std::vector<EventLogEntry> entries;
      entries.reserve(batch.size());
      for (const Pending& pending : batch) {
        if (pending.logged) continue;
        // Each entry's facts carry the category name and pointers to the alert's details and id,
        // which stay valid because the batch is not changed before append returns.
        const Alert& alert = pending.alert;
        // The batch outlives the append: the id and details are read where they are.
        entries.push_back({to_security_event(alert),
                           {{}, std::string(to_string(alert.category)), {}, {}, &alert.details,
                            &alert.alert_id}});
      }
      event_log->append(entries);
    } else {
      std::vector<ocsf::SecurityEvent> events;
      for (const Pending& pending : batch) {
        if (!pending.logged) events.push_back(to_security_event(pending.alert));
      }
      event_log->append(events);
    }
  } catch (...) {
    log_.failure(lg::Level::DEBUG, std::current_exception(), "Event log unavailable");
  }
  // Written or lost, never written twice.
  for (Pending& pending : batch) pending.logged = true;
}

// The counts are read and reset under the lock, and logged after it is released.
void AlertManager::report_dropped() {
  std::size_t dropped, dropped_stored;
  {
    std::lock_guard lock(buffer_mutex_);
    dropped = std::exchange(dropped_, 0);
    dropped_stored = std::exchange(dropped_stored_, 0);
  }
  if (dropped > 0) {
    log_.warning("Alert buffer full: dropped %zu oldest alerts not yet stored", dropped);
  }
  if (dropped_stored > 0) {
    log_.warning(
        "Alert buffer full: %zu stored alerts not handed to the cloud forwarder in this run; a "
        "later run hands them over",
        dropped_stored);
  }
}

// Takes only the path and opens its own connection, so it can run after the manager is gone;
// failures are logged at DEBUG and never thrown.
void mark_forwarded(const std::filesystem::path& db_path,
                    const std::vector<std::string>& alert_ids) {
  if (alert_ids.empty()) return;
  try {
    common::sqlite::Connection db(db_path);
    common::sqlite::Transaction tx(db);
    auto mark = db.prepare(kMarkForwarded);
    for (const std::string& id : alert_ids) {
      mark.bind(1, std::string_view(id));
      mark.run();
      mark.reset();
    }
    tx.commit();
  } catch (...) {
    lg::get_logger("endpoint.monitor.alerts")
        .failure(lg::Level::DEBUG, std::current_exception(), "Cannot mark forwarded alerts");
  }
}

}  // namespace endpoint::monitor
