#include "endpoint/response/ransomware_response.h"

#include <thread>
#include <vector>

#include "endpoint/logging_config.h"

namespace endpoint::response {
namespace {

using monitor::Alert;
using monitor::AlertCategory;
using monitor::Severity;
using Json = nlohmann::ordered_json;

// A search within this long after the last one, for a mass rewrite, is spared: in alert mode the
// writer goes on and trips again every few files.
constexpr std::chrono::seconds SEARCH_SPACING{1};
// A first sample older than this says nothing about the burst at hand.
constexpr std::chrono::seconds SAMPLE_LIFETIME{10};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::optional<ResponseMode> parse_response_mode(std::string_view text) {
  if (text == "alert") return ResponseMode::ALERT;
  if (text == "pause") return ResponseMode::PAUSE;
  if (text == "kill") return ResponseMode::KILL;
  return std::nullopt;
}

std::string_view response_mode_name(ResponseMode mode) {
  switch (mode) {
    case ResponseMode::PAUSE:
      return "pause";
    case ResponseMode::KILL:
      return "kill";
    case ResponseMode::ALERT:
      break;
  }
  return "alert";
}

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    if (pos + length > text.size()) break;
    pos += length;
  }
  return std::string(text.substr(0, pos));
}

RansomwareResponder::RansomwareResponder(monitor::AlertManager& alerts, ResponseMode mode,
                                         platform::WriterSearch& search, monitor::SteadyClock clock)
    : alerts_(alerts),
      mode_(mode),
      search_(search),
      clock_(std::move(clock)),
      log_(get_monitor_logger("ransomware")) {}

void RansomwareResponder::prepare() {
  const auto now = clock_();
  if (sampled_ && now - *sampled_ < monitor::REWRITE_WINDOW) return;
  search_.sample();
  sampled_ = now;
}

void RansomwareResponder::respond(const monitor::RewriteTrip& trip) {
  auto now = clock_();
  if (trip.trigger == "mass_rewrite" && last_search_ && now - *last_search_ < SEARCH_SPACING) {
    return;
  }
  // Without a recent first sample (a canary is often the first sign), one taken now serves: the
  // writer at work writes between it and the next.
  if (!sampled_ || now - *sampled_ > SAMPLE_LIFETIME) search_.sample();
  // A writer that opens each file only for a moment is mostly found between two files: the ones
  // that wrote are watched closely for a while, then the writing is sampled again.
  std::vector<platform::WriterSuspect> strong;
  for (int round = 0; round < SEARCH_ROUNDS && strong.empty(); ++round) {
    auto found = search_.find(trip.folders, MAX_WATCHED_WRITERS);
    for (auto& suspect : found) {
      if (suspect.strong() && strong.size() < MAX_SUSPECTS) strong.push_back(suspect);
    }
    const auto until = std::chrono::steady_clock::now() + SEARCH_ROUND;
    if (found.empty()) {
      // The events may have been read in one go, right after the first sample: give the writer
      // time to write again.
      std::this_thread::sleep_until(until);
      continue;
    }
    while (strong.empty() && std::chrono::steady_clock::now() < until) {
      for (auto& suspect : found) {
        if (search_.tie(suspect, trip.folders) && strong.size() < MAX_SUSPECTS) {
          strong.push_back(suspect);
        }
      }
    }
  }
  now = clock_();
  sampled_ = last_search_ = now;
  std::erase_if(reported_,
                [&](const auto& entry) { return now - entry.second > INCIDENT_SECONDS; });

  if (strong.empty()) {
    log_.info("No writer found below %s (%s)", joined(trip.folders, ", ").c_str(),
              trip.trigger.c_str());
    if (trip.trigger == "mass_rewrite" &&
        (!unknown_reported_ || now - *unknown_reported_ > INCIDENT_SECONDS)) {
      unknown_reported_ = now;
      report_unknown(trip);
    }
    return;
  }
  for (const auto& suspect : strong) {
    auto key = std::make_pair(suspect.pid, suspect.start_time);
    if (reported_.count(key) != 0) continue;  // the same incident
    reported_[key] = now;
    report(suspect, trip);
  }
}

void RansomwareResponder::report(const platform::WriterSuspect& suspect,
                                 const monitor::RewriteTrip& trip) {
  std::optional<std::string> failure;
  std::string_view verb = "detected";
  if (mode_ != ResponseMode::ALERT) {
    const auto signal = mode_ == ResponseMode::PAUSE ? platform::ProcessSignal::STOP
                                                     : platform::ProcessSignal::KILL;
    failure = platform::signal_process(suspect.pid, suspect.start_time, signal);
    if (!failure) verb = mode_ == ResponseMode::PAUSE ? "paused" : "killed";
  }
  const std::string pid = std::to_string(suspect.pid);
  const std::string folders = joined(trip.folders, ", ");

  Json evidence = Json::object();
  if (suspect.open_file) evidence["open_file"] = *suspect.open_file;
  evidence["bytes_written"] = suspect.bytes_written;
  evidence["cwd_inside"] = suspect.cwd_inside;

  std::string fix;
  if (verb == "paused") {
    fix = "The process is paused. If it is yours and legitimate, resume it: kill -CONT " + pid +
          ". Otherwise end it: kill -KILL " + pid +
          ", disconnect from the network and restore the changed files from a backup.";
  } else if (verb == "killed") {
    fix = "The process was killed (kill -KILL " + pid +
          "). Disconnect from the network and restore the changed files from a backup; do NOT "
          "pay ransom.";
  } else {
    fix = "The process is still running. Pause it now: kill -STOP " + pid +
          " (resume with kill -CONT " + pid + "), or end it: kill -KILL " + pid +
          "; then disconnect from the network and restore the changed files from a backup.";
  }

  Json details = Json::object();
  details["pid"] = suspect.pid;
  details["name"] = suspect.name;
  details["exe"] = suspect.exe;
  details["cmdline"] = first_characters(joined(suspect.arguments, " "), MAX_CMDLINE_CHARACTERS);
  details["evidence"] = std::move(evidence);
  details["files_changed"] = trip.files;
  details["trigger"] = trip.trigger;
  details["action"] = verb == "detected" ? "none" : std::string(verb);
  if (failure) details["action_error"] = *failure;
  details["fix"] = std::move(fix);

  std::string description =
      trip.trigger == "canary"
          ? suspect.name + " (pid " + pid + ") changed a ransomware canary below " + folders
          : suspect.name + " (pid " + pid + ") is rewriting files below " + folders +
                " with content that looks encrypted";
  if (failure) {
    log_.warning("Could not %s pid %s: %s", std::string(response_mode_name(mode_)).c_str(),
                 pid.c_str(), failure->c_str());
  }
  alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                     "Ransomware activity " + std::string(verb) + ": " + suspect.name,
                     std::move(description), "ransomware_monitor", std::move(details)));
}

void RansomwareResponder::report_unknown(const monitor::RewriteTrip& trip) {
  Json details = Json::object();
  details["evidence"] = "no process of this user could be tied to the folders";
  details["files_changed"] = trip.files;
  details["trigger"] = trip.trigger;
  details["action"] = "none";
  details["fix"] =
      "Look for the program that is changing these files and end it; disconnect from the network "
      "and restore the changed files from a backup.";
  alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                     "Ransomware activity detected: unknown process",
                     "Files below " + joined(trip.folders, ", ") +
                         " are being rewritten with content that looks encrypted",
                     "ransomware_monitor", std::move(details)));
}

}  // namespace endpoint::response
