// The event log's OCSF form: each alert and network finding as one OCSF 1.8.0 Detection Finding
// (class 2004 in the Findings category), for pipelines that ingest OCSF classes as they are.
//
// What goes where:
// - the classification (`class_uid` 2004, `category_uid` 2, `activity_id` 1 Create, `type_uid`
//   200401), `time` in epoch milliseconds, `severity_id` 1 to 5 with its caption, `status_id` 1
//   (New), `is_alert` true;
// - `metadata`: the OCSF version, the product (name, vendor, agent version), the finding's id as
//   `uid`, `log_name` "events";
// - `finding_info`: the id, title, description, the alert category as `types`, the monitor or
//   rule that fired as `analytic`, the ATT&CK ids as `attacks`, `first_seen_time`;
// - `device`: host name, device id, operating system;
// - `evidences`, `src_endpoint`/`dst_endpoint`, `connection_info`: the process, file and
//   addresses the alert's details name (pid, exe, cmdline, path, hash, remote address, ...);
//   `observables` for the same values and the finding's own indicators;
// - `unmapped`: the alert's source and every detail OCSF has no attribute for, as they are;
// - `raw_data` ("ocsf+raw" only): the agent's own JSON line for the event, as text.
//
// Every text is written through the agent's one JSON string writer, so control characters and
// ill-formed UTF-8 stay inside one valid line.
//
// Threads: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/ocsf/events.h"

namespace endpoint {

inline constexpr std::string_view EVENT_LOG_FORMAT_VARIABLE = "HALVEX_EVENT_LOG_FORMAT";
inline constexpr std::string_view OCSF_SCHEMA_VERSION = "1.8.0";
// The ATT&CK release the technique and tactic names below are taken from.
inline constexpr std::string_view ATTACK_VERSION = "18";

enum class EventLogFormat { AGENT, OCSF, OCSF_RAW };

// "agent", "ocsf" or "ocsf+raw", in any case, surrounding blanks ignored; nullopt otherwise.
std::optional<EventLogFormat> parse_event_log_format(std::string_view text);
std::string_view to_string(EventLogFormat format);

// What the finding says of the machine and the agent: the same for every line of a run.
struct FindingContext {
  std::string hostname;
  std::string device_id;
  std::string os_name;    // "Linux", "macOS"
  int os_type_id = 0;     // OCSF: 200 Linux, 300 macOS, 100 Windows, 0 Unknown
  std::string product_version;
};

// The context of this machine: host name and operating system from the platform, the given
// device id and agent version.
FindingContext local_finding_context(std::string device_id, std::string product_version);

// What an event knows beyond its agent form, for the OCSF line.
struct FindingFacts {
  std::string uid;                             // the alert id; empty: derived
  std::string type;                            // alert or finding category
  nlohmann::ordered_json details;              // the alert's details (an object), or null
  std::vector<ocsf::Observable> observables;   // the finding's own indicators
  // The details and the id where they are kept already (the alert's own, which outlive the
  // line), read in place of `details` and `uid` without a copy.
  const nlohmann::ordered_json* details_in_place = nullptr;
  const std::string* uid_in_place = nullptr;

  const nlohmann::ordered_json& detail_object() const {
    return details_in_place != nullptr ? *details_in_place : details;
  }
  std::string_view id() const { return uid_in_place != nullptr ? *uid_in_place : uid; }
};

// The names of ATT&CK ids the agent's alerts carry ("TA0003" → "Persistence", "T1546.004" →
// "Unix Shell Configuration Modification"); empty for an id it does not know.
std::string_view attack_name(std::string_view id);

// Writes the Detection Findings of one machine and agent; what is the same on every line (the
// product, the device) is made once, at construction.
class DetectionFindingWriter {
 public:
  explicit DetectionFindingWriter(FindingContext context);

  // Appends the Detection Finding for `event` and `facts`, as `append_detection_finding` below.
  void append(std::string& out, const ocsf::SecurityEvent& event, const FindingFacts& facts,
              bool with_raw) const;

  const FindingContext& context() const { return context_; }

 private:
  FindingContext context_;
  std::string metadata_head_;  // "version" and "product" of "metadata", as JSON text
  std::string device_head_;    // "hostname" of "device"
  std::string device_own_head_;  // and the device id of the context, as "uid"
  std::string device_tail_;    // its "type_id", "type" and "os"
};

// Appends the Detection Finding for `event` (the agent's form of the alert or network finding)
// and `facts`, as one line of JSON text without the line end. `device_id` fills an empty
// `event.device_id`, as in the agent form. With `with_raw`, `raw_data` carries the agent form.
void append_detection_finding(std::string& out, const ocsf::SecurityEvent& event,
                              const FindingFacts& facts, const FindingContext& context,
                              bool with_raw);

}  // namespace endpoint
