/*
 * Reads each configured TCC database into a set of (client, service, auth_value) triples and
 * compares it with the set kept from the previous read of the same path. `check` does both stages
 * on the calling thread, while `check_async` runs only the reading as a worker job and then
 * compares. `compare` owns the per-path baselines. A path's first successful read only records its
 * baseline. Later reads emit an alert for each new granted triple and for each high-risk triple
 * that disappeared, then replace the baseline.
 */
#include "endpoint/monitor/tcc_monitor.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/loop.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "endpoint/logging_config.h"
#include "platform/system_info.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

// Stripped by short_service_name, so "kTCCServiceCamera" becomes "Camera".
constexpr std::string_view SERVICE_PREFIX = "kTCCService";

}  // namespace

std::string short_service_name(std::string_view service) {
  std::string out;
  out.reserve(service.size());
  // Every occurrence of the prefix is dropped, not only a leading one; a name without it is copied
  // unchanged.
  for (std::size_t pos = 0; pos < service.size();) {
    if (service.substr(pos, SERVICE_PREFIX.size()) == SERVICE_PREFIX) {
      pos += SERVICE_PREFIX.size();
    } else {
      out += service[pos++];
    }
  }
  return out;
}

bool is_high_risk_service(std::string_view service) {
  // An exact, case-sensitive match against the full kTCCService names, so callers pass the raw
  // service, not the short name.
  return std::find(HIGH_RISK_SERVICES.begin(), HIGH_RISK_SERVICES.end(), service) !=
         HIGH_RISK_SERVICES.end();
}

std::vector<std::filesystem::path> TCCMonitor::default_databases(
    const std::filesystem::path& home) {
  return {std::filesystem::path(SYSTEM_TCC_DB), home / USER_TCC_DB};
}

TCCMonitor::TCCMonitor(AlertManager& alerts)
    : TCCMonitor(alerts, default_databases(platform::home_directory())) {}

TCCMonitor::TCCMonitor(AlertManager& alerts, std::vector<std::filesystem::path> databases)
    : alerts_(alerts), log_(get_monitor_logger("tcc")), databases_(std::move(databases)) {}

TccPermissions TCCMonitor::read_tcc(const std::filesystem::path& path) {
  common::sqlite::Connection db(common::sqlite::read_only_uri(path));
  auto query = db.prepare("SELECT client, service, auth_value FROM access");
  TccPermissions permissions;
  // Identical rows collapse into one element of the set, and the table's row order does not
  // matter.
  while (query.step()) {
    permissions.insert({query.column_text(0), query.column_text(1), query.column_int64(2)});
  }
  return permissions;
}

std::vector<TccRead> TCCMonitor::read_databases(const std::vector<std::filesystem::path>& paths) {
  std::vector<TccRead> reads;
  reads.reserve(paths.size());
  for (const auto& path : paths) {
    TccRead read{.path = path};
    std::error_code ec;
    // A path that does not exist, or whose existence check fails, keeps MISSING, which compare
    // skips without a log line.
    if (std::filesystem::exists(path, ec)) {
      try {
        read.permissions = read_tcc(path);
        read.status = TccRead::Status::READ;
      } catch (const std::exception&) {
        read.status = TccRead::Status::UNREADABLE;
      }
    }
    reads.push_back(std::move(read));
  }
  return reads;
}

void TCCMonitor::check() { compare(read_databases(databases_)); }

asio::awaitable<void> TCCMonitor::check_async(asio::thread_pool& workers) {
  // The lambda captures a copy of the path list, so the worker job reads no member of this
  // monitor.
  auto read = [paths = databases_] { return read_databases(paths); };
  const std::vector<TccRead> reads = co_await common::run_on_worker(workers, std::move(read));
  compare(reads);
}

void TCCMonitor::compare(const std::vector<TccRead>& reads) {
  for (const TccRead& read : reads) {
    const std::string path = read.path.string();
    // Neither MISSING nor UNREADABLE touches the baseline, so the next successful read is compared
    // with the last one that worked.
    if (read.status == TccRead::Status::MISSING) continue;
    if (read.status == TccRead::Status::UNREADABLE) {
      log_.debug("Cannot read TCC.db at %s (need Full Disk Access?)",
                 common::utf8::one_line(path).c_str());
      continue;
    }
    auto known = baseline_.find(path);
    if (known == baseline_.end()) {
      baseline_.emplace(path, read.permissions);
      log_.info("TCC baseline set: %d permissions from %s",
                static_cast<int>(read.permissions.size()),
                common::utf8::one_line(read.path.filename().string()).c_str());
      continue;
    }
    const TccPermissions& before = known->second;
    for (const TccPermission& now : read.permissions) {
      // A triple is new when it is not in the baseline as a whole, so a row whose auth_value
      // changes from 0 to 2 alerts as a new grant.
      if (now.auth_value != TCC_AUTH_GRANTED || before.contains(now)) continue;
      const std::string service = short_service_name(now.service);
      alerts_.emit(Alert(is_high_risk_service(now.service) ? Severity::HIGH : Severity::MEDIUM,
                         AlertCategory::SYSTEM,
                         "New TCC permission: " + service + " granted to " + now.client,
                         now.client + " was granted " + service + " access", "tcc_monitor",
                         ordered_json{{"client", now.client},
                                      {"service", now.service},
                                      {"service_friendly", service},
                                      {"auth_value", now.auth_value},
                                      {"db_path", path}}));
    }
    for (const TccPermission& gone : before) {
      // Gone high-risk triples are reported whatever their auth_value; a Camera row changed from 2
      // to 0 drops the old triple and alerts here.
      if (!is_high_risk_service(gone.service) || read.permissions.contains(gone)) continue;
      alerts_.emit(Alert(
          Severity::MEDIUM, AlertCategory::SYSTEM,
          "TCC permission removed: " + short_service_name(gone.service) + " for " + gone.client,
          "Permission was revoked or TCC database was modified directly", "tcc_monitor",
          ordered_json{{"client", gone.client}, {"service", gone.service}}));
    }
    // Replaced only after both loops, because `before` refers to this very baseline.
    known->second = read.permissions;
  }
}

}  // namespace endpoint::monitor
