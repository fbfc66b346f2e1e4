#include "endpoint/monitor/alert_manager.h"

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

namespace endpoint::monitor {
namespace {

namespace lg = common::logging;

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

constexpr const char* kInsert =
    "INSERT OR IGNORE INTO alerts "
    "(alert_id, timestamp, severity, category, title, description, source, details) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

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

std::string new_alert_id(AlertCategory category, double timestamp) {
  const double ms = timestamp * 1000;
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

// A store SQLite cannot read as a database, or finds corrupt: it will not heal by itself.
bool is_damage(const common::sqlite::Error& e) {
  const int primary = e.code() & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

void create_schema(const std::filesystem::path& db_path) {
  common::sqlite::Connection db(db_path);
  common::sqlite::Transaction tx(db);
  db.exec(kSchema);
  tx.commit();
}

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
  if (this->alert_id.empty()) this->alert_id = new_alert_id(category, this->timestamp);
}

ocsf::SecurityEvent to_security_event(const Alert& alert) {
  ocsf::SecurityEvent event(category_uid_for(alert.category), severity_id_for(alert.severity),
                            alert.title);
  event.message = alert.description;
  event.source = alert.source.empty() ? "endpoint_monitor" : alert.source;
  event.time = alert.timestamp;
  event.mitre_tactics = alert.mitre_tactics;
  event.mitre_techniques = alert.mitre_techniques;
  return event;
}

AlertManager::AlertManager() : AlertManager(endpoint_data_dir()) {}

AlertManager::AlertManager(std::filesystem::path data_dir, std::size_t max_buffered)
    : db_path_(data_dir / "alerts.db"),
      max_buffered_(max_buffered < 1 ? 1 : max_buffered),
      log_(lg::get_logger("endpoint.monitor.alerts")) {
  std::filesystem::create_directories(data_dir);
  prepare_store();
}

void AlertManager::prepare_store() {
  std::string damage;
  try {
    {
      common::sqlite::Connection db(db_path_);
      std::string verdict;
      {
        auto check = db.prepare("PRAGMA quick_check(1)");
        verdict = check.step() ? check.column_text(0) : "no verdict";
      }
      if (verdict == "ok") {
        common::sqlite::Transaction tx(db);
        db.exec(kSchema);
        tx.commit();
        return;
      }
      damage = "quick_check: " + verdict.substr(0, 200);
    }
  } catch (const common::sqlite::Error& e) {
    if (!is_damage(e)) throw;
    damage = e.what();
  }
  set_aside(damage);
  create_schema(db_path_);
}

void AlertManager::set_aside(const std::string& reason) {
  namespace fs = std::filesystem;
  const auto missing = [](const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  };
  const std::string base =
      db_path_.string() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  fs::path aside = base;
  // A second damaged store within the same second keeps the first one's copy.
  for (int n = 2; !missing(aside); ++n) aside = base + "." + std::to_string(n);
  fs::rename(db_path_, aside);
  // A journal left beside the fresh store would be played back into it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const fs::path from = db_path_.string() + suffix;
    if (missing(from)) continue;
    std::error_code ec;
    fs::rename(from, aside.string() + suffix, ec);
    if (ec) fs::remove(from);
  }
  log_.warning("Alert store %s is damaged (%s); moved it to %s and started a fresh store",
               db_path_.c_str(), reason.c_str(), aside.c_str());
}

void AlertManager::set_forwarder(cloud::CloudForwarder* forwarder) { forwarder_.store(forwarder); }

void AlertManager::set_event_log(EventLog* event_log) { event_log_.store(event_log); }

void AlertManager::emit(Alert alert) {
  // ATT&CK ids from the one table, for the alerts whose monitor did not set them.
  fill_attack_ids(alert);
  // The lines are made before the alert goes into the buffer, where a flush may take it at once.
  // Title and description come from outside; the logging core escapes them.
  const lg::Level level = log_level_for(alert.severity);
  std::string line;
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

  {
    std::lock_guard lock(buffer_mutex_);
    if (buffer_.size() >= max_buffered_) {
      buffer_.pop_front();
      ++dropped_;
    }
    buffer_.push_back({std::move(alert)});
  }

  if (!line.empty()) log_.write(level, line);
  if (!notice.empty()) log_.write(lg::Level::WARNING, notice);
}

std::size_t AlertManager::buffered() const {
  std::lock_guard lock(buffer_mutex_);
  return buffer_.size();
}

void AlertManager::flush() {
  std::deque<Pending> batch;
  {
    std::lock_guard lock(buffer_mutex_);
    batch.swap(buffer_);
  }
  if (batch.empty()) return;
  const std::size_t taken = batch.size();

  std::exception_ptr failure;
  try {
    store(batch);
  } catch (const common::sqlite::Error& e) {
    failure = std::current_exception();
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

  if (failure) {
    // The cloud and the event log do not wait for the store; what they have now they are not
    // given again.
    forward_to_cloud(batch);
    write_event_log(batch);
    {
      // Back to the front, ahead of what was emitted meanwhile, within the bound.
      std::lock_guard lock(buffer_mutex_);
      for (auto& pending : buffer_) batch.push_back(std::move(pending));
      while (batch.size() > max_buffered_) {
        batch.pop_front();
        ++dropped_;
      }
      buffer_.swap(batch);
    }
    if (!store_failing_.exchange(true)) {
      log_.warning(
          "Alerts cannot be stored in %s (%s); %zu alerts stay buffered and every flush "
          "tries again",
          db_path_.c_str(), lg::describe_failure(failure).c_str(), taken);
    }
    report_dropped();
    std::rethrow_exception(failure);
  }
  if (store_failing_.exchange(false)) {
    log_.info("Alert store %s is writable again", db_path_.c_str());
  }
  log_.debug("Flushed %zu alerts to storage", taken);
  report_dropped();
  forward_to_cloud(batch);
  write_event_log(batch);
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
      if (pending.forwarded) continue;
      forwarder->submit(to_security_event(pending.alert));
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
    if (event_log->wants_facts()) {
      std::vector<EventLogEntry> entries;
      for (const Pending& pending : batch) {
        if (pending.logged) continue;
        const Alert& alert = pending.alert;
        entries.push_back({to_security_event(alert),
                           {alert.alert_id, std::string(to_string(alert.category)), alert.details,
                            {}}});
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

void AlertManager::report_dropped() {
  std::size_t dropped;
  {
    std::lock_guard lock(buffer_mutex_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log_.warning("Alert buffer full: dropped %zu oldest alerts not yet stored", dropped);
  }
}

}  // namespace endpoint::monitor
