// The authentication log monitor: at every check it asks the unified system log (`log show`) for
// the entries since the previous check and raises an alert when the SSH daemon logged five or
// more failed password logins for one user within 300 seconds (brute force), and one for every
// command run through sudo.
//
// A log entry is known by its timestamp text alone; every entry is handled once. All state is in
// memory for the life of the agent.
//
// Threads: the monitor's state is touched only by the thread that calls `check` or the stages
// `begin_check` / `finish_check` (the loop thread), one call at a time. `run_queries` touches no
// state: the runtime runs it as a worker job, so the two commands (up to 10 seconds each) never
// hold the loop. Failures: a missing `log`, a time-out, a non-zero exit status, empty output or
// output that is not JSON end that query without a change; JSON that is not an array of objects
// with text values throws and ends the check.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/macos_rules.h"

namespace endpoint::monitor {

inline constexpr int FAILED_LOGIN_THRESHOLD = 5;
inline constexpr int FAILED_LOGIN_WINDOW = 300;     // seconds
inline constexpr long long AUTH_MIN_LOOKBACK = 30;  // seconds
inline constexpr std::chrono::seconds AUTH_LOG_TIMEOUT{10};
inline constexpr std::size_t SEEN_EVENTS_LIMIT = 10000;
inline constexpr std::size_t SEEN_EVENTS_TRIM = 5000;
inline constexpr std::size_t SUDO_DESCRIPTION_CHARS = 200;

inline constexpr std::string_view FAILED_LOGIN_PREDICATE =
    R"(process == "sshd" AND eventMessage CONTAINS "Failed")";
inline constexpr std::string_view SUDO_PREDICATE = R"(process == "sudo")";

// One run of `log show`: how it went and what it printed.
struct LogQuery {
  enum class Status { FINISHED, MISSING, TIMED_OUT };
  Status status = Status::MISSING;
  int exit_status = -1;
  std::string output;
};

struct AuthLogQueries {
  LogQuery failed_logins;
  LogQuery sudo;
};

class AuthMonitor {
 public:
  // Wall-clock time in seconds since the epoch, with fraction.
  using Clock = std::function<double()>;
  static double wall_clock();

  explicit AuthMonitor(AlertManager& alerts, Clock clock = wall_clock);

  // One check on the calling thread: both queries, then their entries.
  void check();
  // The same, with the queries run as a job of `workers` and awaited here.
  asio::awaitable<void> check_async(asio::thread_pool& workers);

  // The stages of a check. `begin_check` moves the start of the covered period to now and
  // returns the look-back in whole seconds (at least 30); `run_queries` runs the two commands;
  // `finish_check` handles their output: failed logins first, then sudo.
  long long begin_check();
  // With `abandoned` set (the awaiting check was cancelled), the second query is not run.
  static AuthLogQueries run_queries(long long lookback_seconds,
                                    const std::atomic<bool>* abandoned = nullptr);
  void finish_check(const AuthLogQueries& queries);

  // The `log` argument list of one query.
  static std::vector<std::string> query_arguments(std::string_view predicate,
                                                  long long lookback_seconds);

 private:
  void handle_failed_logins(const LogQuery& query);
  void handle_sudo(const LogQuery& query);
  // True the first time a timestamp text is seen.
  bool first_sighting(const std::string& timestamp);

  AlertManager& alerts_;
  Clock clock_;
  common::logging::Logger& log_;
  double last_check_;
  std::map<std::string, std::vector<double>> failed_logins_;
  std::set<std::string> seen_event_timestamps_;
};

}  // namespace endpoint::monitor
