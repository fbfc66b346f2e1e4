/*
 * Watches the macOS `log` output for failed password logins and sudo commands, and raises alerts
 * from them. Each check first takes the lookback since the previous check (begin_check), then runs
 * two `log show` queries, failed logins first and sudo second, either inline or on a worker pool.
 * finish_check then handles both results. Entries are skipped when their timestamp text was
 * already seen, failed logins are counted per user within a sliding window to raise a brute-force
 * alert, and each sudo command entry becomes an INFO alert.
 */
#include "endpoint/monitor/auth_monitor.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/loop.h"
#include "endpoint/logging_config.h"
#include "platform/host_command.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view FAILED_PASSWORD = "Failed password for";

bool blank_only(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Runs one `log show` query under the shared time-out and sorts the outcome into finished, timed
// out, or program missing.
LogQuery run_log(std::string_view predicate, long long lookback) {
  LogQuery query;
  const auto started = std::chrono::steady_clock::now();
  auto result =
      platform::run_command(AuthMonitor::query_arguments(predicate, lookback), AUTH_LOG_TIMEOUT);
  if (!result) {
    // The runner gives no result both when it cannot start the program and at the time-out;
    // only the time-out takes the whole time.
    query.status = std::chrono::steady_clock::now() - started >= AUTH_LOG_TIMEOUT
                       ? LogQuery::Status::TIMED_OUT
                       : LogQuery::Status::MISSING;
    return query;
  }
  query.status = LogQuery::Status::FINISHED;
  query.exit_status = result->exit_status;
  query.output = std::move(result->output);
  return query;
}

}  // namespace

// Wall-clock seconds since the Unix epoch, with fraction.
double AuthMonitor::wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// last_check_ starts at the clock's reading here, so the first check looks back from construction
// time.
AuthMonitor::AuthMonitor(AlertManager& alerts, Clock clock)
    : alerts_(alerts),
      clock_(std::move(clock)),
      log_(get_monitor_logger("auth")),
      last_check_(clock_()) {}

// A lookback of 30 makes the arguments end in "--last" "30s"; the predicate is passed as a single
// argument.
std::vector<std::string> AuthMonitor::query_arguments(std::string_view predicate,
                                                      long long lookback_seconds) {
  return {"log",     "show", "--predicate", std::string(predicate),
          "--style", "json", "--last",      std::to_string(lookback_seconds) + "s"};
}

// The lookback is the time since the previous check, truncated to whole seconds and raised to at
// least AUTH_MIN_LOOKBACK. 12.7 seconds gives 12 unless the minimum is larger; a clock that went
// backwards gives a negative elapsed time, so the minimum again.
long long AuthMonitor::begin_check() {
  const double now = clock_();
  const double elapsed = now - last_check_;
  last_check_ = now;
  return std::max(static_cast<long long>(elapsed), AUTH_MIN_LOOKBACK);
}

AuthLogQueries AuthMonitor::run_queries(long long lookback_seconds,
                                        const std::atomic<bool>* abandoned) {
  AuthLogQueries queries;
  queries.failed_logins = run_log(FAILED_LOGIN_PREDICATE, lookback_seconds);
  // Once the awaiting coroutine has given up, the sudo query is not started; the failed-login
  // result alone is returned and discarded.
  if (abandoned && abandoned->load()) return queries;
  queries.sudo = run_log(SUDO_PREDICATE, lookback_seconds);
  return queries;
}

void AuthMonitor::check() { finish_check(run_queries(begin_check())); }

asio::awaitable<void> AuthMonitor::check_async(asio::thread_pool& workers) {
  const long long lookback = begin_check();
  // A cancelled wait leaves the job running; the flag keeps it from starting another command.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The job captures the shared flag by value, so the flag outlives this coroutine frame if the
  // wait is abandoned.
  auto queries = [lookback, abandoned] { return run_queries(lookback, abandoned.get()); };
  AuthLogQueries results;
  try {
    results = co_await common::run_on_worker(workers, std::move(queries));
  } catch (...) {
    // Set before rethrowing, so a job still running between its two queries skips the second.
    abandoned->store(true);
    throw;
  }
  // Results are handled only after the await succeeds, so a cancelled check emits nothing,
  // although begin_check has already moved last_check_ forward.
  finish_check(results);
}

void AuthMonitor::finish_check(const AuthLogQueries& queries) {
  handle_failed_logins(queries.failed_logins);
  handle_sudo(queries.sudo);
}

// True the first time a timestamp is seen. The set is shared by both handlers and kept across
// checks, so an entry returned again by an overlapping lookback is skipped.
bool AuthMonitor::first_sighting(const std::string& timestamp) {
  return seen_event_timestamps_.insert(timestamp).second;
}

void AuthMonitor::handle_failed_logins(const LogQuery& query) {
  if (query.status == LogQuery::Status::TIMED_OUT) {
    log_.debug("Log query timed out");
    return;
  }
  if (query.status == LogQuery::Status::MISSING) {
    log_.debug("'log' command not available (not macOS?)");
    return;
  }
  if (query.exit_status != 0 || blank_only(query.output)) return;
  const auto entries = parse_log_entries(query.output);
  if (!entries) return;

  // Every new failure is stamped with this check's time rather than the log entry's own time, so
  // the window is measured from when failures were seen.
  const double check_time = clock_();
  for (const LogEntry& entry : *entries) {
    if (!first_sighting(entry.timestamp)) continue;
    if (entry.message.find(FAILED_PASSWORD) == std::string::npos) continue;
    if (auto user = failed_login_user(entry.message)) failed_logins_[*user].push_back(check_time);
  }

  for (auto& [user, times] : failed_logins_) {
    // Drops failures seen FAILED_LOGIN_WINDOW seconds or more ago; what remains is the count
    // within the window.
    std::erase_if(times, [&](double t) { return check_time - t >= FAILED_LOGIN_WINDOW; });
    if (times.size() < static_cast<std::size_t>(FAILED_LOGIN_THRESHOLD)) continue;
    const auto count = times.size();
    alerts_.emit(Alert(
        Severity::HIGH, AlertCategory::AUTH, "Brute force detected: " + user,
        std::to_string(count) + " failed logins for user '" + user + "' in " +
            std::to_string(FAILED_LOGIN_WINDOW) + "s",
        "auth_monitor",
        ordered_json{
            {"user", user}, {"failed_count", count}, {"window_seconds", FAILED_LOGIN_WINDOW}}));
    // Clearing after the alert means that another alert for this user needs a full threshold of
    // new failures.
    times.clear();
  }

  // The set is trimmed only after a failed-login query that parsed; a check whose query failed
  // leaves it as it is.
  if (seen_event_timestamps_.size() > SEEN_EVENTS_LIMIT) {
    // The set is ordered as text: the smallest are its first entries.
    auto end = seen_event_timestamps_.begin();
    std::advance(end, SEEN_EVENTS_TRIM);
    seen_event_timestamps_.erase(seen_event_timestamps_.begin(), end);
  }
}

void AuthMonitor::handle_sudo(const LogQuery& query) {
  // A sudo query that did not finish is ignored without a log line of its own.
  if (query.status != LogQuery::Status::FINISHED) return;
  if (query.exit_status != 0 || blank_only(query.output)) return;
  const auto entries = parse_log_entries(query.output);
  if (!entries) return;
  for (const LogEntry& entry : *entries) {
    if (!first_sighting(entry.timestamp)) continue;
    // Only entries carrying sudo's "COMMAND=" field become alerts. The description is the
    // message's first SUDO_DESCRIPTION_CHARS characters, and the whole message goes into the
    // details.
    if (entry.message.find("COMMAND=") == std::string::npos) continue;
    alerts_.emit(Alert(Severity::INFO, AlertCategory::AUTH, "Sudo command executed",
                       first_characters(entry.message, SUDO_DESCRIPTION_CHARS), "auth_monitor",
                       ordered_json{{"raw_message", entry.message}}));
  }
}

}  // namespace endpoint::monitor
