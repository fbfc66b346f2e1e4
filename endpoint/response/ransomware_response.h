// What the agent does about ransomware at work: find the process that is writing below the
// folders that tripped, and (as the response mode says) only name it, pause it or kill it, with
// one critical alert per incident.
//
// Only processes tied to the folders (a file below them open, or the working directory below
// them) and that wrote since the first sample are acted upon; processes of other users, the
// agent, pid 1, the session leader and the agent's ancestors are never even examined (see
// platform::WriterSearch). A process already reported within INCIDENT_SECONDS adds nothing.
// When no such process is found, a mass rewrite is still reported once per INCIDENT_SECONDS
// without a name; a canary trip is not (its own alert has told the user).
//
// Threads: every operation runs on the file watcher's dispatch thread (the trips come from
// there); it holds that thread (and one core) for some 50 ms at the most while it looks.
// Failure: a process that vanished or may not be signalled is reported as found but not
// stopped, with the system's error in the alert.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/rewrite_detector.h"
#include "platform/writer_processes.h"

namespace endpoint::response {

enum class ResponseMode { ALERT, PAUSE, KILL };

inline constexpr std::string_view RESPONSE_VARIABLE = "HALVEX_RANSOMWARE_RESPONSE";
inline constexpr std::chrono::seconds INCIDENT_SECONDS{60};
inline constexpr std::size_t MAX_SUSPECTS = 3;
inline constexpr std::size_t MAX_CMDLINE_CHARACTERS = 500;
// The search: up to SEARCH_ROUNDS samples of who wrote, each followed (until one is tied to the
// folders) by SEARCH_ROUND of close watching of the (at most MAX_WATCHED_WRITERS) that wrote.
inline constexpr int SEARCH_ROUNDS = 3;
inline constexpr std::chrono::milliseconds SEARCH_ROUND{15};
inline constexpr std::size_t MAX_WATCHED_WRITERS = 64;

// "alert", "pause" or "kill" (exactly); nullopt for anything else.
std::optional<ResponseMode> parse_response_mode(std::string_view text);
std::string_view response_mode_name(ResponseMode mode);

// The first `limit` characters of UTF-8 text (a character cut in two is dropped).
std::string first_characters(std::string_view text, std::size_t limit);

class RansomwareResponder {
 public:
  RansomwareResponder(monitor::AlertManager& alerts, ResponseMode mode,
                      platform::WriterSearch& search, monitor::SteadyClock clock);

  // Suspicious writing has begun: takes the first sample of the write counters, unless a recent
  // one stands.
  void prepare();
  // Finds the writers below `trip.folders` and responds.
  void respond(const monitor::RewriteTrip& trip);

  ResponseMode mode() const { return mode_; }

 private:
  void report(const platform::WriterSuspect& suspect, const monitor::RewriteTrip& trip);
  void report_unknown(const monitor::RewriteTrip& trip);

  monitor::AlertManager& alerts_;
  const ResponseMode mode_;
  platform::WriterSearch& search_;
  monitor::SteadyClock clock_;
  common::logging::Logger& log_;
  // Dispatch thread only.
  std::optional<monitor::SteadyTime> sampled_;
  std::optional<monitor::SteadyTime> last_search_;
  std::map<std::pair<int, std::uint64_t>, monitor::SteadyTime> reported_;  // process -> when
  std::optional<monitor::SteadyTime> unknown_reported_;
};

}  // namespace endpoint::response
