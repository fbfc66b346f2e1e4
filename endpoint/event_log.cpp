/*
 * Decides where and in which format the event log is written, then appends batches of security
 * events to a rotating file as newline-ended JSON lines. `append_each` builds the lines outside
 * any lock and hands each filled piece of about LINES_CHUNK_BYTES to `write`, which holds
 * `file_mutex_` only around the file work. The constructor and `write` share `failing_` and
 * `lost_` under that lock, so only the step into a failure episode and the step out of one get
 * logged. Only the first piece of an append asks the file to follow its path.
 */
#include "endpoint/event_log.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "common/environment.h"
#include "endpoint/config.h"
#include "endpoint/logging_config.h"

namespace endpoint {
namespace {

// Case-insensitive match for "off". A value that is not exactly three bytes fails before any
// lowering, so "OFF" and "Off" match but " off" does not.
bool is_off(std::string_view value) {
  if (value.size() != 3) return false;
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "off";
}

// The context of the log's findings: the device id given to the log fills in an empty one.
FindingContext finding_context(FindingContext context, const std::string& device_id) {
  if (context.device_id.empty()) context.device_id = device_id;
  return context;
}

}  // namespace

std::optional<std::filesystem::path> event_log_path(const std::optional<std::string>& setting,
                                                    const std::filesystem::path& logs_dir) {
  // Unset and empty both give the default file, so "off" is the only setting that turns the log
  // off.
  if (!setting || setting->empty()) return logs_dir / EVENT_LOG_FILE;
  if (is_off(*setting)) return std::nullopt;
  std::filesystem::path path(*setting);
  // A relative setting such as "sub/e.ndjson" lands at logs_dir/sub/e.ndjson; the constructor or
  // `write` creates its directory.
  return path.is_absolute() ? path : logs_dir / path;
}

std::optional<std::filesystem::path> event_log_path() {
  // The endpoint layer's first use: its settings file is in the environment after this.
  setup_logging();
  return event_log_path(common::env::get(std::string(EVENT_LOG_VARIABLE)), paths().LOGS_DIR);
}

void append_event_line(std::string& out, const ocsf::SecurityEvent& event,
                       const std::string& device_id) {
  event.append_json_text(out, device_id);
  out += '\n';
}

std::optional<EventLogFormat> event_log_format(const std::optional<std::string>& setting) {
  // A value made only of spaces and tabs counts as unset; any other value goes as it is to
  // parse_event_log_format.
  if (!setting || setting->find_first_not_of(" \t") == std::string::npos)
    return EventLogFormat::AGENT;
  return parse_event_log_format(*setting);
}

// Members are initialised in declaration order, so `findings_` reads `device_id_` after it has
// taken the moved `device_id`; naming the parameter there would read a moved-from string.
EventLog::EventLog(std::filesystem::path path, std::string device_id, Options options)
    : path_(std::move(path)),
      device_id_(std::move(device_id)),
      format_(options.format),
      findings_(finding_context(std::move(options.context), device_id_)),
      log_(common::logging::get_logger("endpoint.event_log")),
      file_(path_, {.max_bytes = options.max_bytes,
                    .backup_count = options.backup_count,
                    .create_mode = 0600}) {
  // The failure text leaves the locked block so that logging happens after `file_mutex_` is
  // released.
  std::string failure;
  {
    std::lock_guard lock(file_mutex_);
    try {
      std::error_code ignored;  // a directory that cannot be made shows in the open below
      if (path_.has_parent_path())
        std::filesystem::create_directories(path_.parent_path(), ignored);
      file_.open();
    } catch (const std::exception& e) {
      // Starting inside an episode means a later failing write logs no second WARNING, and the
      // first successful write logs the INFO recovery line with zero lost.
      failing_ = true;
      failure = e.what();
    }
  }
  if (failure.empty()) {
    log_.info("Event log: %s", path_.c_str());
  } else {
    log_.warning("Event log %s cannot be written (%s); events are not logged there until it can",
                 path_.c_str(), failure.c_str());
  }
}

void EventLog::append_line(std::string& out, const ocsf::SecurityEvent& event,
                           const FindingFacts& facts) const {
  // AGENT lines ignore the facts. The OCSF formats pass true for the raw flag only in OCSF_RAW.
  if (format_ == EventLogFormat::AGENT) {
    append_event_line(out, event, device_id_);
    return;
  }
  findings_.append(out, event, facts, format_ == EventLogFormat::OCSF_RAW);
  out += '\n';
}

template <class Line>
void EventLog::append_each(std::size_t count, const Line& line) {
  if (count == 0) return;
  std::string lines;
  std::size_t done = 0, pending = 0;
  bool first_write = true;
  try {
    // A piece and room for the line that fills it; for a few events, about two KiB each (an
    // OCSF finding's size).
    lines.reserve(std::min(count * 2048, LINES_CHUNK_BYTES + LINES_CHUNK_BYTES / 4));
    for (; done < count; ++done) {
      line(lines, done);
      ++pending;
      // A piece is written once it reaches LINES_CHUNK_BYTES, so it can pass that size by up to
      // one line; `pending` counts its lines for `lost_`.
      if (lines.size() >= LINES_CHUNK_BYTES) {
        // std::exchange passes true only for the first piece and clears the flag for the rest.
        write(lines, pending, std::exchange(first_write, false));
        lines.clear();
        pending = 0;
      }
    }
  } catch (...) {
    // The line that failed, those after it and those not yet written.
    log_.failure(common::logging::Level::DEBUG, std::current_exception(),
                 "Event log: %zu events could not be written as JSON", count - done + pending);
    // Example: with 10 events and nothing written yet, a failure at index 4 reports 10 - 4 + 4 =
    // 10, and the four buffered lines are discarded.
    return;
  }
  // The last, partly filled piece; when it is also the first, `first_write` is still true and the
  // path is followed.
  if (pending > 0) write(lines, pending, first_write);
}

void EventLog::append(std::span<const ocsf::SecurityEvent> events) {
  // A single empty FindingFacts, shared by every call, which append_line only reads.
  static const FindingFacts no_facts;
  append_each(events.size(), [&](std::string& out, std::size_t i) {
    append_line(out, events[i], no_facts);
  });
}

void EventLog::append(std::span<const EventLogEntry> entries) {
  append_each(entries.size(), [&](std::string& out, std::size_t i) {
    append_line(out, entries[i].event, entries[i].facts);
  });
}

void EventLog::write(std::string_view lines, std::size_t count, bool follow_path) {
  std::string failure;
  bool first_failure = false;
  std::size_t recovered_lost = 0;
  bool recovered = false;
  {
    std::lock_guard lock(file_mutex_);
    try {
      if (follow_path) file_.follow_path();
      // Only a closed file needs its directory again, because a failed write closes the file and
      // the directory may have gone meanwhile; the error is ignored because write_lines reports
      // it.
      if (!file_.is_open() && path_.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
      }
      file_.write_lines(lines);
      // Leaving an episode hands the lost count to the INFO line and resets it to zero.
      if (failing_) {
        failing_ = false;
        recovered = true;
        recovered_lost = std::exchange(lost_, 0);
      }
    } catch (const std::exception& e) {
      // Closed, so that the next append opens the path again.
      file_.close();
      // Only the write that starts an episode warns; later failures only add their count to
      // `lost_`.
      first_failure = !failing_;
      failing_ = true;
      lost_ += count;
      failure = e.what();
    }
  }
  // Both messages are logged after the lock is released.
  if (first_failure) {
    log_.warning("Event log %s cannot be written (%s); events are not logged there until it can",
                 path_.c_str(), failure.c_str());
  } else if (recovered) {
    log_.info("Event log %s is writable again (%zu events could not be written)", path_.c_str(),
              recovered_lost);
  }
}

}  // namespace endpoint
