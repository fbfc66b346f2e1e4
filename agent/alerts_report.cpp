/*
 * Reads stored alerts from the SQLite alert store and renders them as aligned text lines or as
 * JSON lines. read_alerts runs one query with the time cutoff, the severity floor and the row
 * limit bound into the statement, then sorts the result into a Listing outcome. show_alerts turns
 * that outcome into messages and an exit status for the command line, and recent_alert_lines turns
 * it into a short block of lines. Both render rows through alert_line, after source_width has
 * measured the widest shown source across all rows, so the titles line up.
 */
#include "agent/alerts_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/status.h"
#include "common/json_text.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "endpoint/config.h"
#include "platform/system_info.h"

namespace agent {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> SEVERITY_LEVELS = {"info", "low", "medium", "high",
                                                             "critical"};
constexpr std::size_t SEVERITY_WIDTH = 8;  // "CRITICAL"
constexpr std::size_t SOURCE_MAX = 20;
constexpr std::size_t TITLE_MIN = 10;

// The rows a query asks for, newest first, with the rank of each stored severity text computed by
// SQLite so that the filter and the limit apply in the one statement.
constexpr const char* kSelect =
    "SELECT alert_id, timestamp, severity, category, title, description, source, details, "
    "notified, forwarded FROM alerts WHERE timestamp >= ?1 AND "
    "(CASE lower(severity) WHEN 'info' THEN 1 WHEN 'low' THEN 2 WHEN 'medium' THEN 3 "
    "WHEN 'high' THEN 4 WHEN 'critical' THEN 5 ELSE 0 END) >= ?2 "
    "ORDER BY timestamp DESC, rowid DESC LIMIT ?3";

// What a read of the store came to.
struct Listing {
  enum class Outcome { MISSING, ROWS, NONE_STORED, NONE_MATCHING, BUSY, UNREADABLE };
  Outcome outcome = Outcome::MISSING;
  std::vector<StoredAlert> rows;
  std::int64_t stored = 0;  // with NONE_MATCHING
  std::string reason;       // with UNREADABLE
};

Listing read_alerts(const fs::path& store, const AlertsQuery& query,
                    std::chrono::system_clock::time_point now) {
  Listing listing;
  std::error_code ec;
  // Only a check that succeeds and finds nothing means MISSING. When the check itself fails, the
  // open below is still attempted and its own outcome is reported.
  if (!fs::exists(store, ec) && !ec) return listing;
  try {
    auto db = open_store_for_reading(store);
    auto q = db.prepare(kSelect);
    // Alerts at or after now minus since pass: with now at 1,000,000 s since the epoch and since
    // 2h (7200 s), the cutoff is 992,800. Without since, the cutoff is minus infinity, so every
    // timestamp passes.
    const double cutoff =
        query.since ? std::chrono::duration<double>(now.time_since_epoch() - *query.since).count()
                    : -std::numeric_limits<double>::infinity();
    q.bind(1, cutoff);
    // With no severity filter the floor is 0, which every row meets, including rows whose severity
    // text is none of the five levels and so ranks 0 in the CASE. Any real floor (1 or more) drops
    // those rows.
    q.bind(2, query.min_severity.value_or(0));
    q.bind(3, static_cast<std::int64_t>(
                  std::min<std::size_t>(query.limit, std::numeric_limits<std::int64_t>::max())));
    while (q.step()) {
      listing.rows.push_back({q.column_text(0), q.column_double(1), q.column_text(2),
                              q.column_text(3), q.column_text(4), q.column_text(5),
                              q.column_text(6), q.column_text(7), q.column_int64(8),
                              q.column_int64(9)});
    }
    if (!listing.rows.empty()) {
      listing.outcome = Listing::Outcome::ROWS;
      return listing;
    }
    // Nothing matched, so counting every row tells an empty store from one whose alerts the
    // filters excluded, and the two messages can differ. A limit of 0 also lands here.
    auto count = db.prepare("SELECT count(*) FROM alerts");
    listing.stored = count.step() ? count.column_int64(0) : 0;
    listing.outcome =
        listing.stored == 0 ? Listing::Outcome::NONE_STORED : Listing::Outcome::NONE_MATCHING;
  } catch (const common::sqlite::Error& e) {
    // A failure partway through the step loop may leave rows already read; they are dropped so
    // that a failed outcome never carries a partial list. store_busy sorts the error into BUSY or
    // UNREADABLE, and the error text is kept for the message.
    listing.rows.clear();
    listing.outcome = store_busy(e) ? Listing::Outcome::BUSY : Listing::Outcome::UNREADABLE;
    listing.reason = e.what();
  }
  return listing;
}

// Counts characters rather than bytes by walking the text one decode call at a time, each
// advancing pos past one code point: "é" (two bytes) counts as 1. The widths and the padding below
// all use this measure.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) common::utf8::decode(text, pos);
  return n;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Pads with spaces up to width characters but never cuts: "HIGH" padded to 8 gains four spaces,
// while a longer text comes back unchanged.
std::string padded(std::string text, std::size_t width) {
  const std::size_t n = code_points(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string shown_source(const StoredAlert& alert) { return one_line_cut(alert.source, SOURCE_MAX); }

// The widest shown source among the rows, or 0 for no rows. Padding each row to it puts every
// title in the same column.
std::size_t source_width(const std::vector<StoredAlert>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, code_points(shown_source(row)));
  return width;
}

std::string shown_path(const fs::path& path) { return common::utf8::one_line(path.string()); }

}  // namespace

// "7d" gives 7 × 86400 = 604,800 s. "30", "m", "0h", "-5m" and "1.5h" each give nullopt: no unit,
// no number, a zero, a non-positive value and trailing text after the digits.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  constexpr std::int64_t CENTURY = 100LL * 366 * 86400;
  // The cap is checked by dividing before multiplying, so value * unit cannot overflow. 100 × 366
  // days is 3,162,240,000 s, which allows up to 36,600 days or 878,400 hours.
  if (value > CENTURY / unit) return std::nullopt;
  return std::chrono::seconds(value * unit);
}

std::optional<int> severity_rank(std::string_view level) {
  std::string lower;
  for (char c : level) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < SEVERITY_LEVELS.size(); ++i) {
    if (SEVERITY_LEVELS[i] == lower) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

std::string alert_line(const StoredAlert& alert, std::size_t source_width,
                       std::optional<int> columns) {
  const std::string prefix = local_time_text(alert.timestamp) + "  " +
                             padded(upper(one_line_cut(alert.severity, SEVERITY_WIDTH)),
                                    SEVERITY_WIDTH) +
                             "  " + padded(shown_source(alert), source_width) + "  ";
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (columns) {
    // The 3 reserves room for the "..." that a cut title gains, so the cut line still fits.
    const std::size_t used = code_points(prefix) + 3;  // and "..." after a cut
    const std::size_t width = static_cast<std::size_t>(std::max(*columns, 0));
    // A negative column count counts as 0. With a 50-character prefix and 80 columns the title
    // keeps 80 − 53 = 27 characters. With 40 columns the limit rises to TITLE_MIN, 10, and the
    // line runs past the terminal's width.
    limit = std::max(TITLE_MIN, width > used ? width - used : 0);
  }
  return prefix + one_line_cut(alert.title, limit);
}

std::string alert_json(const StoredAlert& alert) {
  // details is parsed without exceptions. Text that is not JSON comes back discarded and is kept
  // as a plain string instead, so every row still yields a JSON value.
  nlohmann::ordered_json details =
      nlohmann::ordered_json::parse(alert.details, nullptr, /*allow_exceptions=*/false);
  if (details.is_discarded()) details = alert.details;
  const nlohmann::ordered_json row = {
      {"alert_id", alert.alert_id}, {"timestamp", alert.timestamp},
      {"severity", alert.severity}, {"category", alert.category},
      {"title", alert.title},       {"description", alert.description},
      {"source", alert.source},     {"details", std::move(details)},
      {"notified", alert.notified}, {"forwarded", alert.forwarded}};
  return common::json_text(row);
}

int show_alerts(const fs::path& store, const AlertsQuery& query, std::ostream& out,
                std::ostream& err, std::optional<int> columns,
                std::chrono::system_clock::time_point now) {
  const Listing listing = read_alerts(store, query, now);
  // With JSON, the informational lines go to err so that out carries only JSON objects. Errors go
  // to err in every mode.
  std::ostream& note = query.json ? err : out;
  switch (listing.outcome) {
    case Listing::Outcome::MISSING:
      note << "No alerts yet: there is no alert store at " << shown_path(store) << "\n";
      return 0;
    case Listing::Outcome::NONE_STORED:
      note << "No alerts yet: the alert store " << shown_path(store) << " holds none\n";
      return 0;
    case Listing::Outcome::NONE_MATCHING:
      note << "No alerts match (" << listing.stored << " stored; a longer --since or a lower "
           << "--severity shows more)\n";
      return 0;
    case Listing::Outcome::BUSY:
      err << "The alert store " << shown_path(store)
          << " is locked by a writer; try again in a moment\n";
      return 1;
    case Listing::Outcome::UNREADABLE:
      err << "The alert store " << shown_path(store)
          << " cannot be read: " << common::utf8::one_line(listing.reason) << "\n";
      return 1;
    case Listing::Outcome::ROWS:
      break;
  }
  if (query.json) {
    for (const auto& row : listing.rows) out << alert_json(row) << "\n";
  } else {
    const std::size_t width = source_width(listing.rows);
    for (const auto& row : listing.rows) out << alert_line(row, width, columns) << "\n";
  }
  out << std::flush;
  return 0;
}

std::vector<std::string> recent_alert_lines(const fs::path& store, std::size_t count) {
  const std::string label = "  Last alerts:";
  // A default query has no age or severity filter, only the row limit, so the view shows the
  // newest count alerts of any level.
  AlertsQuery query;
  query.limit = count;
  const Listing listing = read_alerts(store, query, std::chrono::system_clock::now());
  switch (listing.outcome) {
    case Listing::Outcome::MISSING:
    case Listing::Outcome::NONE_STORED:
    case Listing::Outcome::NONE_MATCHING:
      return {label + " none"};
    case Listing::Outcome::BUSY:
      return {label + " busy (locked by a writer)"};
    case Listing::Outcome::UNREADABLE:
      return {label + " unreadable"};
    case Listing::Outcome::ROWS:
      break;
  }
  std::vector<std::string> lines{label};
  const std::size_t width = source_width(listing.rows);
  for (const auto& row : listing.rows) lines.push_back("    " + alert_line(row, width, {}));
  return lines;
}

int run_alerts_command(const AlertsQuery& query) {
  const fs::path store = endpoint::configured_data_dir() / "alerts.db";
  // JSON output gets no width, so nothing in it is cut. Text output is cut to the terminal only
  // when the platform reports a width for standard output.
  const std::optional<int> columns = query.json ? std::nullopt : platform::stdout_terminal_columns();
  return show_alerts(store, query, std::cout, std::cerr, columns);
}

}  // namespace agent
