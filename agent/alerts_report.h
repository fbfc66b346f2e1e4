// What the agent found, read from its alert store: `--alerts` lists the newest alerts, one line
// each or one JSON object per line, and the tray's status view shows the last few.
//
// The store is read as the status report reads it (agent/status.h): read-only through a
// "mode=ro" URI with the report's busy time-out, so a running agent's writes go on and nothing
// is changed. Stored text is shown on one line (control characters escaped, ill-formed UTF-8
// replaced); in JSON, through the agent's JSON writer, which keeps any text valid.
//
// Threads: pure functions over the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

inline constexpr std::size_t ALERTS_DEFAULT_LIMIT = 20;
// The alerts the tray's status view shows under the report.
inline constexpr std::size_t TRAY_RECENT_ALERTS = 5;

// "30m", "2h", "7d" (also "45s"): a positive whole number and its unit; nullopt for anything
// else, a zero, or more than 100 years.
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

// The rank of a severity level, info 1, low 2, medium 3, high 4, critical 5, in any case;
// nullopt for another word.
std::optional<int> severity_rank(std::string_view level);

struct AlertsQuery {
  std::optional<std::chrono::seconds> since;  // only alerts this young
  std::optional<int> min_severity;            // only alerts of this rank and above
  std::size_t limit = ALERTS_DEFAULT_LIMIT;
  bool json = false;
};

// One stored alert, as its columns hold it.
struct StoredAlert {
  std::string alert_id;
  double timestamp = 0;
  std::string severity, category, title, description, source, details;
  std::int64_t notified = 0, forwarded = 0;
};

// "{local time}  {SEVERITY}  {source}  {title}": the severity in upper case padded to 8, the
// source padded to `source_width`, every text on one line; with `columns`, the title is cut (with
// "...") so that the line fits that many columns, but never to fewer than 10 characters.
std::string alert_line(const StoredAlert& alert, std::size_t source_width,
                       std::optional<int> columns);

// The stored columns as one line of JSON, `details` parsed (left as text when it is not JSON).
std::string alert_json(const StoredAlert& alert);

// Lists what `query` asks for from the store at `store`, newest first, on `out`. A missing store,
// an empty one and a query that matches nothing give one line saying so (on `err` with JSON, so
// that `out` holds only JSON lines) and exit status 0; a store locked by a writer past the busy
// time-out, or one that cannot be read as an alert store, one line on `err` and exit status 1.
// `columns` as for `alert_line`; `now` is the end of the `since` window.
int show_alerts(const std::filesystem::path& store, const AlertsQuery& query, std::ostream& out,
                std::ostream& err, std::optional<int> columns,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The tray's status view: "  Last alerts:" and the newest `count` alerts as lines of
// `alert_line`, indented; or one line saying there are none, or why they cannot be read.
std::vector<std::string> recent_alert_lines(const std::filesystem::path& store, std::size_t count);

// `--alerts` as the command line gives it: the store of this configuration, standard output and
// error, the terminal's width when standard output is one. Returns the exit status.
int run_alerts_command(const AlertsQuery& query);

}  // namespace agent
