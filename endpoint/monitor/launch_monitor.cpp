#include "endpoint/monitor/launch_monitor.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/agent_home.h"
#include "common/environment.h"
#include "common/utf8.h"
#include "endpoint/logging_config.h"
#include "endpoint/sigma/builtin_rules.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

// Past this many (rule, process) marks the oldest are of long-gone processes: start afresh.
constexpr std::size_t MAX_ALERTED = 50000;
// A user's rule file larger than this is not a rule.
constexpr std::uintmax_t MAX_RULE_FILE = 1 << 20;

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
  if (text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return common::utf8::one_line(text);
}

}  // namespace

sigma::Event launch_event(const platform::ProcessLaunch& launch) {
  using sigma::Field;
  sigma::Event event(sigma::LogSource::PROCESS_CREATION);
  if (!launch.exe.empty()) event.set(Field::IMAGE, launch.exe);
  event.set(Field::COMMAND_LINE, launch.command_line);
  if (!launch.parent_exe.empty()) event.set(Field::PARENT_IMAGE, launch.parent_exe);
  event.set(Field::PARENT_COMMAND_LINE, launch.parent_command_line);
  if (!launch.user.empty()) event.set(Field::USER, launch.user);
  if (!launch.cwd.empty()) event.set(Field::CURRENT_DIRECTORY, launch.cwd);
  event.set(Field::PROCESS_ID, std::to_string(launch.pid));
  event.set(Field::PARENT_PROCESS_ID, std::to_string(launch.ppid));
  if (!launch.exe.empty()) event.set(Field::IMAGE_DELETED, launch.exe_deleted ? "true" : "false");
  if (launch.ld_preload) event.set(Field::LD_PRELOAD, *launch.ld_preload);
  if (launch.ld_library_path) event.set(Field::LD_LIBRARY_PATH, *launch.ld_library_path);
  return event;
}

LaunchMonitor::LaunchMonitor(AlertManager& alerts, ProcessMonitor& processes, Options options)
    : alerts_(alerts),
      processes_(processes),
      log_(get_monitor_logger("launches")),
      watcher_([this](const platform::ProcessLaunch& launch) { examine(launch); }, options.watch) {
  load_rules(options);
}

LaunchMonitor::~LaunchMonitor() { stop(); }

void LaunchMonitor::load_rules(const Options& options) {
  std::size_t skipped = 0;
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
  const std::size_t builtin = rules_.size();

  std::filesystem::path dir = options.rules_dir;
  if (dir.empty()) {
    auto named = common::env::get("HALVEX_RULES_DIR");
    dir = named && !named->empty() ? std::filesystem::path(*named)
                                   : common::agent_home() / "rules";
  }
  std::error_code error;
  std::vector<std::filesystem::path> files;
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
    if (size_error || size > MAX_RULE_FILE) {
      ++skipped;
      log_.warning("Sigma rule %s skipped: %s", common::utf8::one_line(path.string()).c_str(),
                   size_error ? size_error.message().c_str() : "larger than 1 MiB");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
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

void LaunchMonitor::start() {
  std::string error;
  if (!watcher_.start(&error)) {
    log_.info("Process launches are not watched (%s); the periodic scan still runs",
              error.c_str());
  }
}

void LaunchMonitor::stop() { watcher_.stop(); }

void LaunchMonitor::examine(const platform::ProcessLaunch& launch) {
  // A fork that still runs its parent's program and command line was judged with the parent;
  // the program it runs next comes as a launch of its own.
  if (!launch.exec && !launch.exe.empty() && launch.exe == launch.parent_exe &&
      launch.command_line == launch.parent_command_line) {
    return;
  }
  processes_.examine_launch(launch);
  if (rules_.size() == 0) return;
  const sigma::Event event = launch_event(launch);
  std::vector<const sigma::Rule*> matched;
  rules_.evaluate(event, matched);
  for (const sigma::Rule* rule : matched) {
    {
      std::lock_guard lock(alerted_lock_);
      if (alerted_.size() > MAX_ALERTED) alerted_.clear();
      if (!alerted_.insert(Key{rule, launch.pid, launch.start_time}).second) continue;
    }
    const std::string image = launch.exe.empty() ? launch.name : launch.exe;
    Alert alert(severity_for(rule->level), category_for(rule->source), "Sigma: " + rule->title,
                "Process " + bounded(image, 256) + " (PID " + std::to_string(launch.pid) +
                    ") matched the rule " + (rule->id.empty() ? rule->file : rule->id),
                "sigma",
                ordered_json{{"rule_id", rule->id},
                             {"rule_file", rule->file},
                             {"pid", launch.pid},
                             {"image", image},
                             {"command_line",
                              bounded(launch.command_line, ALERT_COMMAND_LINE_LIMIT)},
                             {"parent_image", launch.parent_exe.empty()
                                                  ? ordered_json(nullptr)
                                                  : ordered_json(launch.parent_exe)},
                             {"user", launch.user}});
    alert.mitre_tactics = rule->tactics;
    alert.mitre_techniques = rule->techniques;
    alerts_.emit(std::move(alert));
  }
}

}  // namespace endpoint::monitor
