/*
 * Turns Sigma rule matches into alerts. The constructor loads the rules once: built-in rules first
 * when enabled, then the .yml and .yaml files of the rules directory in sorted path order, logging
 * every rule skipped. check_file wraps a path in a file event. check evaluates any event against
 * the loaded rules and emits one alert per matched rule, but only once per rule for the same
 * process, or for the same target when the process is unknown. The set of alerted keys is held
 * under a lock and is emptied entirely once it grows past MAX_ALERTED.
 */
#include "endpoint/monitor/sigma_alerts.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/agent_home.h"
#include "common/environment.h"
#include "common/utf8.h"
#include "endpoint/sigma/builtin_rules.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

// Past this many (rule, process) marks the oldest are of long-gone processes: start afresh.
constexpr std::size_t MAX_ALERTED = 50000;
// A user's rule file larger than this is not a rule.
constexpr std::uintmax_t MAX_RULE_FILE = 1 << 20;

// Any level outside these cases falls through to MEDIUM.
Severity severity_for(sigma::Level level) {
  switch (level) {
    case sigma::Level::INFORMATIONAL:
      return Severity::INFO;
    case sigma::Level::LOW:
      return Severity::LOW;
    case sigma::Level::MEDIUM:
      return Severity::MEDIUM;
    case sigma::Level::HIGH:
      return Severity::HIGH;
    case sigma::Level::CRITICAL:
      return Severity::CRITICAL;
  }
  return Severity::MEDIUM;
}

// Any log source outside these cases falls through to PROCESS.
AlertCategory category_for(sigma::LogSource source) {
  switch (source) {
    case sigma::LogSource::PROCESS_CREATION:
      return AlertCategory::PROCESS;
    case sigma::LogSource::FILE_EVENT:
      return AlertCategory::FILE_INTEGRITY;
    case sigma::LogSource::NETWORK_CONNECTION:
      return AlertCategory::NETWORK;
  }
  return AlertCategory::PROCESS;
}

// At most `limit` bytes, cut at a character boundary, made safe for one line.
std::string bounded(std::string_view text, std::size_t limit) {
  // text[cut] is in range here because size exceeds limit. The loop steps back over UTF-8
  // continuation bytes (10xxxxxx), so the cut lands on the first byte of a character. For example,
  // with limit 5 and a two-byte character at bytes 4 and 5, text[5] is a continuation byte, so cut
  // becomes 4 and "abcd" is kept.
  if (text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return common::utf8::one_line(text);
}

// Empty text becomes JSON null rather than "".
ordered_json text_or_null(const std::string& text) {
  return text.empty() ? ordered_json(nullptr) : ordered_json(text);
}

}  // namespace

SigmaAlerts::SigmaAlerts(AlertManager& alerts, common::logging::Logger& log, Options options)
    : alerts_(alerts), log_(log) {
  load(options);
}

void SigmaAlerts::load(const Options& options) {
  std::size_t skipped = 0;
  // Every skip reported by rules_.add counts toward the total and is logged with its file and
  // reason.
  auto add = [&](std::string_view text, const std::string& file) {
    for (const auto& skip : rules_.add(text, file)) {
      ++skipped;
      log_.warning("Sigma rule %s skipped: %s", common::utf8::one_line(skip.file).c_str(),
                   common::utf8::one_line(skip.reason).c_str());
    }
  };
  if (options.builtin_rules) {
    for (const auto& rule : sigma::builtin_rules()) add(rule.text, std::string(rule.file));
  }
  // Taken before the user files are read, so the closing log can split the rules into built in and
  // from the directory.
  const std::size_t builtin = rules_.size();

  std::filesystem::path dir = options.rules_dir;
  // An explicit option wins. Otherwise the environment variable is used when it is set and not
  // empty, and failing that "rules" under the agent home.
  if (dir.empty()) {
    auto named = common::env::get("HALVEX_RULES_DIR");
    dir = named && !named->empty() ? std::filesystem::path(*named) : common::agent_home() / "rules";
  }
  std::error_code error;
  std::vector<std::filesystem::path> files;
  // A missing directory or an iteration error yields no files or only those found so far, never a
  // failure.
  if (std::filesystem::is_directory(dir, error)) {
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
      const auto& path = it->path();
      if (path.extension() == ".yml" || path.extension() == ".yaml") files.push_back(path);
    }
    std::sort(files.begin(), files.end());
  }
  for (const auto& path : files) {
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    // A file whose size cannot be read, or that is over 1 MiB, is skipped without being opened.
    if (size_error || size > MAX_RULE_FILE) {
      ++skipped;
      log_.warning("Sigma rule %s skipped: %s", common::utf8::one_line(path.string()).c_str(),
                   size_error ? size_error.message().c_str() : "larger than 1 MiB");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that failed to open leaves `in` failed, so it is skipped.
    if (!in) {
      ++skipped;
      log_.warning("Sigma rule %s skipped: cannot be read",
                   common::utf8::one_line(path.string()).c_str());
      continue;
    }
    add(text.str(), path.string());
  }
  log_.info("Sigma rules loaded: %zu built in, %zu from %s, %zu skipped", builtin,
            rules_.size() - builtin, common::utf8::one_line(dir.string()).c_str(), skipped);
}

void SigmaAlerts::check_file(const std::string& path) {
  // When no loaded rule reads file events, no event is built.
  if (!rules_.reads(sigma::LogSource::FILE_EVENT)) return;
  sigma::Event event(sigma::LogSource::FILE_EVENT);
  event.set(sigma::Field::TARGET_FILENAME, path);
  Subject subject;
  subject.target_filename = path;
  check(event, subject);
}

void SigmaAlerts::check(const sigma::Event& event, const Subject& subject) {
  // With no rules loaded, nothing is evaluated.
  if (rules_.size() == 0) return;
  std::vector<const sigma::Rule*> matched;
  rules_.evaluate(event, matched);
  if (matched.empty()) return;

  // The target filename is preferred, and the destination IP is used when it is empty.
  const std::string& target =
      !subject.target_filename.empty() ? subject.target_filename : subject.destination_ip;
  // With pid 0, the target's hash keeps alerts for different targets apart. With a known pid the
  // key part is 0, so a rule alerts once per process (pid and start time) whatever the target.
  const std::size_t target_key = subject.pid == 0 ? std::hash<std::string>()(target) : 0;
  const std::string who =
      subject.pid == 0 ? std::string("An unknown process")
                       : "Process " +
                             bounded(subject.image.empty() ? "pid:" + std::to_string(subject.pid)
                                                           : subject.image,
                                     256) +
                             " (PID " + std::to_string(subject.pid) + ")";
  // Process creation keeps this plain phrasing; the other sources say what was written or
  // connected to.
  std::string what = " matched the rule ";
  switch (event.source()) {
    case sigma::LogSource::PROCESS_CREATION:
      break;
    case sigma::LogSource::FILE_EVENT:
      what = " wrote " + bounded(subject.target_filename, 1024) + ", matching the rule ";
      break;
    case sigma::LogSource::NETWORK_CONNECTION:
      what = " connected to " + subject.destination_ip + ":" +
             std::to_string(subject.destination_port) + ", matching the rule ";
      break;
  }

  for (const sigma::Rule* rule : matched) {
    {
      std::lock_guard lock(alerted_lock_);
      // Past the limit, every mark is dropped, so earlier processes may alert again.
      if (alerted_.size() > MAX_ALERTED) alerted_.clear();
      // A failed insert means this rule already alerted for this key, so it is skipped.
      if (!alerted_.insert(Key{rule, subject.pid, subject.start_time, target_key}).second) {
        continue;
      }
    }
    ordered_json details{
        {"rule_id", rule->id},
        {"rule_file", rule->file},
        {"pid", subject.pid == 0 ? ordered_json(nullptr) : ordered_json(subject.pid)},
        {"image", text_or_null(subject.image)},
        {"command_line", bounded(subject.command_line, ALERT_COMMAND_LINE_LIMIT)},
        {"parent_image", text_or_null(subject.parent_image)}};
    if (!subject.user.empty()) details["user"] = subject.user;
    if (event.source() == sigma::LogSource::FILE_EVENT) {
      details["target_filename"] = subject.target_filename;
    } else if (event.source() == sigma::LogSource::NETWORK_CONNECTION) {
      details["remote_ip"] = subject.destination_ip;
      details["remote_port"] = subject.destination_port;
    }
    // The description names the rule by its id, or by its file when it has none.
    Alert alert(severity_for(rule->level), category_for(rule->source), "Sigma: " + rule->title,
                who + what + (rule->id.empty() ? rule->file : rule->id), "sigma",
                std::move(details));
    alert.mitre_tactics = rule->tactics;
    alert.mitre_techniques = rule->techniques;
    alerts_.emit(std::move(alert));
  }
}

}  // namespace endpoint::monitor
