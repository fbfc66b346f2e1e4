// The local event log: every security event the agent produces, one line of its JSON form each,
// in "events.ndjson" of the endpoint log directory, for log shippers (rsyslog, Fluent Bit, Vector)
// that carry detections to a SIEM without the cloud service.
//
// Each line is the event's full JSON form (all 21 keys, raw data included) as the agent's one JSON
// text writer makes it, with an empty "device_id" filled the way the cloud forwarder fills it,
// ended by LF. The file rotates by the agent's log rule (10 MiB, 5 backups,
// common/rotating_file.h), so a shipper that follows files by inode keeps up and never sees a torn
// line; files it creates are private to the user (0600). When the path is moved or removed by
// someone else, the next append opens it afresh.
//
// Failure: an append never throws and never waits for anything but its own write. The first
// failure of a run of them logs one WARNING (path and reason) on "endpoint.event_log"; the events
// of a failed append are dropped (they are in the alert store and with the forwarder); the first
// append that succeeds again logs one INFO line with the number of events lost meanwhile.
//
// Format: "agent" (the default) writes each event's JSON form as above; "ocsf" writes each as one
// OCSF 1.8.0 Detection Finding instead (endpoint/detection_finding.h), made from the event and
// what the caller knows beyond it (the alert's id, category and details); "ocsf+raw" adds the
// agent's line to it as `raw_data`.
//
// Threads: `append` is called from worker threads (the alert flush, the network scan) and
// serialises its writes under one lock that guards only the file; the lines are made before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/logging.h"
#include "common/rotating_file.h"
#include "endpoint/detection_finding.h"
#include "endpoint/ocsf/events.h"

namespace endpoint {

inline constexpr std::string_view EVENT_LOG_FILE = "events.ndjson";
inline constexpr std::string_view EVENT_LOG_VARIABLE = "HALVEX_EVENT_LOG";
inline constexpr std::uint64_t EVENT_LOG_MAX_BYTES = 10485760;
inline constexpr int EVENT_LOG_BACKUPS = 5;
// The lines of one append are written in pieces of about this size: large enough that the
// kernel takes each into the page cache in large folios (a piece of 256 KiB costs it about a
// fifth more per byte), small enough to stay a passing buffer.
inline constexpr std::size_t LINES_CHUNK_BYTES = 1024 * 1024;

// Where the event log goes, given the value of HALVEX_EVENT_LOG (nullopt when unset): "off" (in
// any case) writes none; unset or empty, `logs_dir` / "events.ndjson"; an absolute path as it
// is; a relative one below `logs_dir`.
std::optional<std::filesystem::path> event_log_path(const std::optional<std::string>& setting,
                                                    const std::filesystem::path& logs_dir);
// The same for this process: HALVEX_EVENT_LOG from the environment (the settings files have
// filled it in by then) and LOGS_DIR of the endpoint paths.
std::optional<std::filesystem::path> event_log_path();

// One line of the log for `event`: its JSON form with an empty "device_id" set to `device_id`,
// and "\n".
void append_event_line(std::string& out, const ocsf::SecurityEvent& event,
                       const std::string& device_id);

// The format for HALVEX_EVENT_LOG_FORMAT's value (nullopt when unset): "agent" when unset or
// empty; nullopt for a value that is none of the three (the caller reports it and uses "agent").
std::optional<EventLogFormat> event_log_format(const std::optional<std::string>& setting);

// One event of the log with what its OCSF form says beyond it.
struct EventLogEntry {
  ocsf::SecurityEvent event;
  FindingFacts facts;
};

class EventLog {
 public:
  struct Options {
    std::uint64_t max_bytes = EVENT_LOG_MAX_BYTES;
    int backup_count = EVENT_LOG_BACKUPS;
    EventLogFormat format = EventLogFormat::AGENT;
    // The machine and agent the OCSF form names; the device id given to the log fills in an
    // empty one.
    FindingContext context;
  };

  // Tries to open the file at once (creating its directory when missing), so that an unusable
  // path is reported at start; a failure starts the first failure episode and nothing throws.
  EventLog(std::filesystem::path path, std::string device_id, Options options);
  EventLog(std::filesystem::path path, std::string device_id)
      : EventLog(std::move(path), std::move(device_id), Options{}) {}

  // Appends the events in order, each as one line. Never throws.
  void append(std::span<const ocsf::SecurityEvent> events);
  void append(std::span<const EventLogEntry> entries);

  // Whether the lines use more than the events (the OCSF forms): callers build entries then.
  bool wants_facts() const { return format_ != EventLogFormat::AGENT; }
  EventLogFormat format() const { return format_; }

  const std::filesystem::path& path() const { return path_; }

 private:
  // One line of `event` in the log's format.
  void append_line(std::string& out, const ocsf::SecurityEvent& event,
                   const FindingFacts& facts) const;
  // Makes the lines of `count` events (`line(out, i)` appends the i-th) into a buffer of about
  // LINES_CHUNK_BYTES and writes it whenever it fills, so a large batch needs no buffer of its
  // size.
  template <class Line>
  void append_each(std::size_t count, const Line& line);
  // Writes the lines of `count` events under the lock, reporting a change of episode; with
  // `follow_path` (the first piece of an append), first looks whether the path still names the
  // open file.
  void write(std::string_view lines, std::size_t count, bool follow_path);

  const std::filesystem::path path_;
  const std::string device_id_;
  const EventLogFormat format_;
  const DetectionFindingWriter findings_;
  common::logging::Logger& log_;
  std::mutex file_mutex_;
  common::RotatingFile file_;  // guarded by file_mutex_
  bool failing_ = false;       // guarded by file_mutex_; within a failure episode
  std::size_t lost_ = 0;       // guarded by file_mutex_; events dropped in this episode
};

}  // namespace endpoint
