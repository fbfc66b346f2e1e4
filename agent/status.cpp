/*
 * Builds the status report one line at a time: fixed facts (version, platform, directories, API
 * URL, whether a token is set), then the PID-file check, the health probe, the cached feed count
 * and the log size. It ends with read-only summaries of the alert store and the cloud queue, and
 * resource usage only when the PID file names a live process. Each store summary opens its
 * database through open_store_for_reading and turns a SQLite failure into "busy" or "unreadable"
 * by store_busy, so no failure ends the report.
 */
#include "agent/status.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "agent/cloud_api.h"
#include "agent/version.h"
#include "common/cloud_url.h"
#include "common/settings_file.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "endpoint/cloud/forwarder.h"
#include "endpoint/config.h"
#include "platform/http_client.h"
#include "platform/process_usage.h"
#include "platform/system_info.h"

namespace agent {
namespace fs = std::filesystem;

namespace {

struct RunningState {
  std::optional<std::string> line;  // none when the file's content is not a number
  std::optional<int> live_pid;      // the agent the file names, when it lives
};

RunningState running_state() {
  const fs::path path = PID_FILE();
  std::error_code ec;
  // A missing file means not running; an error from exists falls through to the read, which then
  // reports the file unreadable if it cannot be opened.
  if (!fs::exists(path, ec) && !ec) return {"  Running:   NO", {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"  Running:   UNKNOWN (PID file unreadable)", {}};
  std::string text;
  char buffer[256];
  // Reads in 256-byte blocks and stops once at least 4096 bytes are held, so a huge PID file is
  // never loaded whole.
  while (text.size() < 4096 && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  auto pid = common::parse_decimal(text);
  // Content that is not a number gives neither a Running line nor a PID, so show_status prints
  // nothing for it and shows no Resources line.
  if (!pid) return {};
  // Zero and negative numbers would make the probe address process groups: no agent has them.
  const bool alive = *pid > 0 && *pid <= INT_MAX && ::kill(static_cast<pid_t>(*pid), 0) == 0;
  // kill(pid, 0) sends no signal; it also fails with EPERM for a process the caller may not
  // signal, which is then reported as a stale PID file.
  if (alive) return {"  Running:   YES (PID " + std::to_string(*pid) + ")", static_cast<int>(*pid)};
  return {"  Running:   NO (stale PID file)", {}};
}

// What a failed read of a store shows after the label.
std::string store_failure(const common::sqlite::Error& e) {
  return store_busy(e) ? "busy (locked by a writer)" : "unreadable";
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // Any error while checking counts as absent.
  return fs::exists(path, ec);
}

std::string health_line(const std::string& api_url) {
  platform::HttpRequest request;
  request.url = common::cloud_url::join(api_url, "/health");
  request.headers.push_back({"User-Agent", user_agent()});
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(5);
  request.total_timeout = std::chrono::seconds(5);
  request.max_body_bytes = 64 * 1024;
  auto response = platform::http_request(request);
  // Only 200 reads as reachable and any other 2xx shows its code; redirects, error statuses and
  // requests that got no response all read unreachable.
  if (response.outcome == platform::HttpOutcome::Response) {
    if (response.status == 200) return "  API:       reachable";
    if (response.status > 200 && response.status < 300) {
      return "  API:       HTTP " + std::to_string(response.status);
    }
  }
  return "  API:       unreachable";
}

std::size_t feeds_cached() {
  std::size_t count = 0;
  std::error_code ec;
  // A missing or unreadable directory, or an error part-way, ends the count with what was found so
  // far; only names ending in ".txt" count.
  for (fs::directory_iterator it(FEED_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".txt")) ++count;
  }
  return count;
}

}  // namespace

common::sqlite::Connection open_store_for_reading(const fs::path& store) {
  return common::sqlite::Connection(common::sqlite::read_only_uri(store), STATUS_BUSY_TIMEOUT);
}

bool store_busy(const common::sqlite::Error& e) {
  // Extended result codes keep the primary code in the low byte, so SQLITE_BUSY_SNAPSHOT (517)
  // masks to SQLITE_BUSY (5).
  const int primary = e.code() & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string local_time_text(double seconds) {
  // NaN and infinity are rejected first; the 1e15 bound keeps the floor within time_t before the
  // cast.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return "(no valid time)";
  // floor rounds toward earlier times: 3.9 gives 3, -0.5 gives -1.
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  char text[32];
  if (!::localtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return "(no valid time)";
  }
  return text;
}

std::string one_line_cut(std::string_view text, std::size_t limit) {
  const std::string line = common::utf8::one_line(text);
  std::size_t pos = 0;
  // pos advances one decoded character per step, so limit counts characters, not bytes: limit 2 on
  // "héllo" stops at byte 3.
  for (std::size_t n = 0; n < limit && pos < line.size(); ++n) common::utf8::decode(line, pos);
  // Text of at most limit characters comes back without the ellipsis.
  if (pos >= line.size()) return line;
  return line.substr(0, pos) + "...";
}

std::string alerts_line(const fs::path& store) {
  const std::string label = "  Alerts:    ";
  try {
    auto db = open_store_for_reading(store);
    // One statement, one read: the count and the newest row (by the timestamp index) agree.
    auto q = db.prepare(
        "SELECT (SELECT count(*) FROM alerts), timestamp, severity, title FROM alerts "
        "ORDER BY timestamp DESC LIMIT 1");
    // No row means the table is empty.
    if (!q.step()) return label + "0 stored";
    return label + std::to_string(q.column_int64(0)) + " stored, last " +
           local_time_text(q.column_double(1)) + " (" + one_line_cut(q.column_text(2), 20) + ": " +
           one_line_cut(q.column_text(3), 100) + ")";
  } catch (const common::sqlite::Error& e) {
    return label + store_failure(e);
  }
}

std::string queue_line(const fs::path& queue, std::chrono::system_clock::time_point now) {
  const std::string label = "  Queue:     ";
  // Rows queued before now minus the age limit (each day 86400 seconds) are left out, as the queue
  // would drop them unsent.
  const double cutoff = std::chrono::duration<double>(now.time_since_epoch()).count() -
                        endpoint::cloud::MAX_OFFLINE_AGE_DAYS * 86400.0;
  try {
    auto db = open_store_for_reading(queue);
    // A row holds one chunk: a JSON array of events.
    auto q = db.prepare(
        "SELECT coalesce(sum(CASE WHEN json_valid(payload) THEN json_array_length(payload) "
        "ELSE 0 END), 0) FROM cloud_queue WHERE queued_at >= ?");
    q.bind(1, cutoff);
    // An aggregate yields one row; coalesce turns the sum over no rows into 0.
    const std::int64_t events = q.step() ? q.column_int64(0) : 0;
    return label + std::to_string(events) + " events waiting for the cloud";
  } catch (const common::sqlite::Error& e) {
    return label + store_failure(e);
  }
}

std::string resources_line(int pid) {
  const auto usage = platform::process_usage(pid);
  if (!usage) return "  Resources: unreadable";
  // Adding half a MiB rounds to the nearest: 1572864 bytes (1.5 MiB) shows 2, 1468006 bytes (1.4
  // MiB) shows 1.
  const auto mib = (usage->resident_bytes + 512 * 1024) / (1024 * 1024);
  char cpu[32];
  std::snprintf(cpu, sizeof cpu, "%.1f", platform::lifetime_cpu_percent(*usage));
  return "  Resources: " + std::to_string(mib) + " MB memory, " + cpu + "% CPU";
}

std::uint64_t log_size_kb(std::uint64_t bytes) {
  std::uint64_t whole = bytes / 1024;
  std::uint64_t rest = bytes % 1024;
  // A rest above 512 rounds up; exactly 512 rounds up only from an odd whole, e.g. 3584 bytes
  // gives 4.
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++whole;
  return whole;
}

void show_status(const AgentConfig& config, const std::string& start_command, std::ostream* out) {
  std::ostream& o = out ? *out : std::cout;
  o << APP_NAME << " Agent v" << VERSION << "\n"
    << "  Platform:  " << platform::os_name() << " " << platform::os_release() << "\n"
    << "  Hostname:  " << platform::host_name() << "\n"
    << "  PID:       " << ::getpid() << "\n"
    << "  Config:    " << CONFIG_DIR().string() << "\n"
    << "  Logs:      " << LOG_DIR().string() << "\n"
    << "  Data:      " << DATA_DIR().string() << "\n"
    << "  API:       " << config.api_url << "\n"
    << "  Token:     " << (config.device_token.empty() ? "not set" : "configured") << "\n";
  const RunningState running = running_state();
  if (running.line) o << *running.line << "\n";
  if (config.device_token.empty()) {
    o << "  Status:    Not activated\n"
      << "\n"
      << "  Activate:  " << start_command << "   (opens browser)\n"
      << "  Fallback:  " << start_command << " --activate CODE\n";
  }
  // Flushed so the lines known so far appear before the health probe waits up to 5 seconds.
  o << std::flush;
  o << health_line(config.api_url) << "\n";
  o << "  Feeds:     " << feeds_cached() << " cached\n";
  std::error_code ec;
  const fs::path log = LOG_DIR() / "unified_agent.log";
  // A size that cannot be read skips the line silently.
  if (fs::exists(log, ec)) {
    auto size = fs::file_size(log, ec);
    if (!ec) o << "  Log size:  " << log_size_kb(size) << " KB\n";
  }
  const fs::path data = endpoint::configured_data_dir();
  // A store that does not exist gets no line, so the read-only open never meets a missing file.
  if (file_exists(data / "alerts.db")) o << alerts_line(data / "alerts.db") << "\n";
  if (file_exists(data / "cloud_queue.db")) o << queue_line(data / "cloud_queue.db") << "\n";
  // Only a process the PID-file check found alive is measured.
  if (running.live_pid) o << resources_line(*running.live_pid) << "\n";
  o << std::flush;
}

}  // namespace agent
