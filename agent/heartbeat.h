// The two cloud operations of the runtime that talk to the service on their own: the heartbeat,
// which tells the cloud every minute that the agent is alive, and the delivery of the network
// findings of each scan, through the forwarder or straight to the ingest endpoint.
//
// Both follow the cloud API conventions (common/cloud_url.h, agent/cloud_api.h) and carry the
// device token only where it may travel (HTTPS, or plain HTTP to a loopback host); a base URL
// that would expose it is refused with one ERROR line naming HALVEX_API_URL, never the token.
// The token never follows a redirect (the HTTP client follows none for a request that carries
// it): a 3xx answer is a failed call, logged as any other error status.
//
// Threads: the loops and `deliver_findings` run on the runtime's loop thread; the blocking posts
// run on its worker pool and log from there. Failures never leave these operations except the
// severity conversion of the forwarder path (see `deliver_findings`).
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/network/scanner.h"
#include "common/loop.h"
#include "endpoint/cloud/forwarder.h"
#include "endpoint/event_log.h"
#include "endpoint/ocsf/events.h"

namespace agent {

// ---- Heartbeat (logger "halvex.heartbeat", every line at DEBUG) ----

// The scanner's counters under their names, in order.
nlohmann::ordered_json blocklist_stats_json(const network::BlocklistStats& stats);

// The heartbeat object: "device_id", "hostname", "platform" (lower case), "agent_version",
// "monitors_active", "uptime_seconds" (whole seconds since `start_time`) and "blocklist_stats"
// (an empty object without a scanner).
nlohmann::ordered_json heartbeat_body(const AgentConfig& config,
                                      const std::vector<std::string>& monitors,
                                      std::chrono::system_clock::time_point start_time,
                                      const network::NetworkScanner* scanner);

enum class HeartbeatOutcome { Sent, Failed, Refused };

// One POST to "/api/v1/endpoints/heartbeat" (10-second time-out), logged as "Heartbeat sent" or
// "Heartbeat failed (cloud unreachable)". Blocking.
HeartbeatOutcome post_heartbeat(const AgentConfig& config, const std::string& body);

struct HeartbeatTask {
  std::function<bool()> running;      // the loop ends once this is false
  std::function<std::string()> body;  // the body's JSON text, built on the loop thread
  std::chrono::milliseconds interval = std::chrono::seconds(60);  // the sleep before each beat
};

// While `running`: sleep the interval, build the body, post it on a worker and wait for it. A
// failure other than the task's cancellation is logged as "Heartbeat error" with its trace and
// the next beat follows. `config` must outlive the task. Pass `task` as a named object: GCC 12
// destroys a temporary argument of a call inside co_await twice.
asio::awaitable<void> run_heartbeat_loop(common::EventLoop& loop, const AgentConfig& config,
                                         HeartbeatTask task);

// ---- Finding delivery (logger "halvex.unified") ----

// "network_activity" 4, "security_finding" 2, "system_activity" 1, "identity_activity" 3; any
// other text (an empty one too) FINDINGS.
endpoint::ocsf::CategoryUID finding_category(std::string_view category);

// The finding as an event for the forwarder: category, severity (throws EventFormatError for a
// value outside 0 to 5), type name, message and device id; everything else at its default, the
// observables left out.
endpoint::ocsf::SecurityEvent finding_to_event(const network::NetworkFinding& finding,
                                               const std::string& device_id);

// Writes the findings of one scan to the event log as the events `finding_to_event` makes, in
// order; a finding whose severity is no event severity is left out with a DEBUG line. Blocking:
// the scan's worker thread. Never throws.
void log_findings(endpoint::EventLog& event_log,
                  const std::vector<network::NetworkFinding>& findings,
                  const std::string& device_id);

// The direct ingest body: "device_id" and "events", each event with "category" (as text; empty
// reads as "security_finding"), "severity_id", "type_name", "message", "observables",
// "device_id" and "timestamp" (`now`, seconds since the epoch).
nlohmann::ordered_json direct_ingest_body(const std::vector<network::NetworkFinding>& findings,
                                          const std::string& device_id, double now);

// One POST of the findings to "/api/v1/ingest" (30-second time-out, one attempt), logged at
// DEBUG as "Forwarded %d findings to cloud" or "Forward failed: %s". Blocking; never throws.
bool post_findings(const AgentConfig& config, const std::vector<network::NetworkFinding>& findings);

// The delivery of one scan's findings: in a dry run only the INFO line "Dry-run: %d findings (not
// forwarded)"; without a device token nothing; with an enabled `forwarder` each finding is
// submitted as an event (a severity outside 0 to 5 throws, leaving the findings after it
// unsubmitted); otherwise `post_findings` on a worker, waited for.
asio::awaitable<void> deliver_findings(common::EventLoop& loop, const AgentConfig& config,
                                       bool dry_run, endpoint::cloud::CloudForwarder* forwarder,
                                       std::vector<network::NetworkFinding> findings);

}  // namespace agent
