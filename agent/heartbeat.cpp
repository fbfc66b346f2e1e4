/*
 * Builds the agent's heartbeat and delivers network scan findings to the cloud. The heartbeat loop
 * sleeps, builds its body on the loop thread and hands `post_heartbeat` to a worker. Findings go
 * to the event log through `log_findings`, and to the cloud either as events submitted to an
 * enabled forwarder or as one ingest body posted by `post_findings`. Both posts first pass the
 * joined URL through `token_may_travel`, which uses one flag per kind of post so that only the
 * first refusal of each kind logs an ERROR.
 */
#include "agent/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "agent/cloud_api.h"
#include "agent/version.h"
#include "common/cloud_url.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "platform/http_client.h"
#include "platform/system_info.h"

namespace agent {
namespace lg = common::logging;
namespace ocsf = endpoint::ocsf;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kHeartbeatPath = "/api/v1/endpoints/heartbeat";
constexpr std::string_view kIngestPath = "/api/v1/ingest";

lg::Logger& heartbeat_log() { return lg::get_logger("halvex.heartbeat"); }
lg::Logger& unified_log() { return lg::get_logger("halvex.unified"); }

// Whether `url` may carry the token. A refusal is logged once per `noted` flag as an ERROR that
// names the base URL; the caller logs its own failure line every time.
bool token_may_travel(const std::string& url, const std::string& base, std::atomic<bool>& noted,
                      const char* what) {
  using common::cloud_url::TokenTransport;
  // The joined URL is what gets judged; the base URL serves only as the text shown in the log
  // line.
  const auto transport = common::cloud_url::token_transport(url);
  if (transport == TokenTransport::Allowed) return true;
  // exchange returns the previous value, so only the first refusing call on this flag logs, even
  // when several workers are refused at once.
  if (!noted.exchange(true)) {
    const std::string shown = common::utf8::one_line(base);
    if (transport == TokenTransport::InvalidUrl) {
      unified_log().error("Cannot send %s: HALVEX_API_URL %s is not an http or https URL", what,
                          shown.c_str());
    } else {
      unified_log().error(
          "Refusing to send %s: HALVEX_API_URL %s would send the device token unencrypted (use "
          "https, or http to a loopback address)",
          what, shown.c_str());
    }
  }
  return false;
}

// Separate flags let a refused heartbeat URL and a refused ingest URL each log their own first
// ERROR.
std::atomic<bool> g_heartbeat_refusal_noted{false};
std::atomic<bool> g_ingest_refusal_noted{false};

}  // namespace

Json blocklist_stats_json(const network::BlocklistStats& stats) {
  Json out = Json::object();
  out["ip_count"] = stats.ip_count;
  out["cidr_count"] = stats.cidr_count;
  out["domain_count"] = stats.domain_count;
  out["nrd_count"] = stats.nrd_count;
  out["device_count"] = stats.device_count;
  out["findings_sent"] = stats.findings_sent;
  return out;
}

Json heartbeat_body(const AgentConfig& config, const std::vector<std::string>& monitors,
                    std::chrono::system_clock::time_point start_time,
                    const network::NetworkScanner* scanner) {
  // Lower-cases the OS name byte by byte, e.g. "Linux" becomes "linux"; the unsigned char
  // parameter keeps tolower defined for bytes above 127.
  std::string platform_name = platform::os_name();
  std::transform(platform_name.begin(), platform_name.end(), platform_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // duration_cast truncates, so an uptime of 59.9 s is reported as 59.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - start_time);
  Json body = Json::object();
  body["device_id"] = config.device_id;
  body["hostname"] = platform::host_name();
  body["platform"] = platform_name;
  body["agent_version"] = std::string(VERSION);
  body["monitors_active"] = monitors;
  body["uptime_seconds"] = static_cast<long long>(uptime.count());
  // Without a scanner the key is still sent, as an empty object.
  body["blocklist_stats"] =
      scanner ? blocklist_stats_json(scanner->blocklist_stats()) : Json::object();
  return body;
}

HeartbeatOutcome post_heartbeat(const AgentConfig& config, const std::string& body) {
  const std::string url = common::cloud_url::join(config.api_url, kHeartbeatPath);
  if (!token_may_travel(url, config.api_url, g_heartbeat_refusal_noted, "heartbeats")) {
    // A refusal logs the same DEBUG text as an unreachable cloud; only the Refused outcome tells
    // the two apart.
    heartbeat_log().debug("Heartbeat failed (cloud unreachable)");
    return HeartbeatOutcome::Refused;
  }
  // Any answer that is not ok, a 3xx included, ends as Failed below.
  auto response =
      platform::http_request(json_post(url, body, std::chrono::seconds(10), config.device_token));
  if (response.ok()) {
    heartbeat_log().debug("Heartbeat sent");
    return HeartbeatOutcome::Sent;
  }
  heartbeat_log().debug("Heartbeat failed (cloud unreachable)");
  return HeartbeatOutcome::Failed;
}

asio::awaitable<void> run_heartbeat_loop(common::EventLoop& loop, const AgentConfig& config,
                                         HeartbeatTask task) {
  // The pause comes first, so the first beat goes out one interval after start (60 s by default).
  while (task.running()) {
    co_await common::pause(task.interval);
    // Checked again after the pause, so a stop during the sleep sends no further beat.
    if (!task.running()) break;
    // The failure is only captured inside the catch; cancellation is rethrown afterwards so the
    // coroutine ends, while any other error is logged and the loop carries on.
    std::exception_ptr failure;
    try {
      // A named job: GCC 12 may destroy a temporary with captures twice inside co_await.
      auto job = [config = config, body = task.body()] { (void)post_heartbeat(config, body); };
      co_await loop.run_on_worker(std::move(job));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (common::is_cancellation(failure)) std::rethrow_exception(failure);
      heartbeat_log().failure(lg::Level::DEBUG, failure, "Heartbeat error");
    }
  }
}

// "security_finding" has no branch of its own and falls through to FINDINGS, as do "" and any
// unknown text.
ocsf::CategoryUID finding_category(std::string_view category) {
  if (category == "network_activity") return ocsf::CategoryUID::NETWORK_ACTIVITY;
  if (category == "system_activity") return ocsf::CategoryUID::SYSTEM_ACTIVITY;
  if (category == "identity_activity") return ocsf::CategoryUID::IDENTITY_ACTIVITY;
  return ocsf::CategoryUID::FINDINGS;
}

ocsf::SecurityEvent finding_to_event(const network::NetworkFinding& finding,
                                     const std::string& device_id) {
  ocsf::SecurityEvent event(finding_category(finding.category),
                            ocsf::to_severity_id(finding.severity_id), finding.type_name);
  event.message = finding.message;
  event.device_id = device_id;
  return event;
}

void log_findings(endpoint::EventLog& event_log,
                  const std::vector<network::NetworkFinding>& findings,
                  const std::string& device_id) {
  // In both branches each finding has its own try, so one bad severity drops only that finding and
  // the rest are still appended.
  if (event_log.wants_facts()) {
    // The OCSF form also names the finding's addresses.
    std::vector<endpoint::EventLogEntry> entries;
    entries.reserve(findings.size());
    for (const auto& finding : findings) {
      try {
        endpoint::EventLogEntry entry{finding_to_event(finding, device_id), {}};
        // An empty category reads as "security_finding", matching direct_ingest_body.
        entry.facts.type = finding.category.empty() ? "security_finding" : finding.category;
        for (const auto& o : finding.observables)
          entry.facts.observables.push_back({o.name, o.type_id.value_or(0), o.value});
        entries.push_back(std::move(entry));
      } catch (const std::exception& e) {
        unified_log().debug("Finding not written to the event log: %s", e.what());
      }
    }
    // Appended as one batch even when it is empty because every finding failed.
    event_log.append(entries);
    return;
  }
  std::vector<ocsf::SecurityEvent> events;
  events.reserve(findings.size());
  for (const auto& finding : findings) {
    try {
      events.push_back(finding_to_event(finding, device_id));
    } catch (const std::exception& e) {
      unified_log().debug("Finding not written to the event log: %s", e.what());
    }
  }
  event_log.append(events);
}

Json direct_ingest_body(const std::vector<network::NetworkFinding>& findings,
                        const std::string& device_id, double now) {
  Json events = Json::array();
  for (const auto& finding : findings) {
    // Observables are taken from network::to_json so they keep that serialisation; a record
    // without the key gives an empty array.
    Json record = network::to_json(finding);
    Json event = Json::object();
    event["category"] = finding.category.empty() ? "security_finding" : finding.category;
    event["severity_id"] = finding.severity_id;
    event["type_name"] = finding.type_name;
    event["message"] = finding.message;
    event["observables"] = record.contains("observables") ? record["observables"] : Json::array();
    event["device_id"] = device_id;
    // Every event of one batch carries the same `now`.
    event["timestamp"] = now;
    events.push_back(std::move(event));
  }
  Json body = Json::object();
  body["device_id"] = device_id;
  body["events"] = std::move(events);
  return body;
}

bool post_findings(const AgentConfig& config,
                   const std::vector<network::NetworkFinding>& findings) {
  auto& log = unified_log();
  try {
    // Joining happens inside the try, so an exception from it also ends as a "Forward failed" line
    // instead of escaping.
    const std::string url = common::cloud_url::join(config.api_url, kIngestPath);
    if (!token_may_travel(url, config.api_url, g_ingest_refusal_noted, "findings")) {
      log.debug("Forward failed: %s", "HALVEX_API_URL would expose the device token");
      return false;
    }
    const std::string body =
        common::json_text(direct_ingest_body(findings, config.device_id, ocsf::wall_clock_now()));
    auto response =
        platform::http_request(json_post(url, body, std::chrono::seconds(30), config.device_token));
    if (response.ok()) {
      log.debug("Forwarded %zu findings to cloud", findings.size());
      return true;
    }
    log.debug("Forward failed: %s", response.describe().c_str());
  } catch (const std::exception& e) {
    log.debug("Forward failed: %s", e.what());
  } catch (...) {
    log.debug("Forward failed: %s", "unknown failure");
  }
  return false;
}

asio::awaitable<void> deliver_findings(common::EventLoop& loop, const AgentConfig& config,
                                       bool dry_run, endpoint::cloud::CloudForwarder* forwarder,
                                       std::vector<network::NetworkFinding> findings) {
  if (dry_run) {
    unified_log().info("Dry-run: %zu findings (not forwarded)", findings.size());
    co_return;
  }
  // Without a token nothing is sent or logged.
  if (config.device_token.empty()) co_return;
  if (forwarder && forwarder->enabled()) {
    // The forwarder path does no URL check of its own here and does not wait for delivery;
    // submission happens on the loop thread.
    for (const auto& finding : findings)
      forwarder->submit(finding_to_event(finding, config.device_id));
    co_return;
  }
  // Config is copied and the findings are moved into the job, so the worker owns its data while
  // this coroutine is suspended; the returned bool is dropped since post_findings logs its
  // outcome.
  auto job = [config = config, findings = std::move(findings)] {
    return post_findings(config, findings);
  };
  co_await loop.run_on_worker(std::move(job));
}

}  // namespace agent
