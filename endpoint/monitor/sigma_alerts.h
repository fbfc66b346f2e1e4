// The Sigma rules of the agent and of its user, and the alerts they raise. One set serves every
// monitor that feeds events to it: the launch monitor (process_creation), the file integrity
// monitor (file_event) and the connection monitor (network_connection).
//
// Rules come from the agent itself (compiled in) and from every *.yml file of the user's rules
// folder (~/.halvexcybersecurity/rules/, or the folder HALVEX_RULES_DIR names), read once at
// construction. A rule file that cannot be read, or a rule that uses something the engine does
// not support, is skipped with one WARNING naming the file and the construct; the others load.
//
// A matching rule raises "Sigma: {title}" with the rule's level as severity and its ATT&CK tags
// as ids, once per rule and process (once per rule and target where no process is known).
//
// Threads: the rule set is read-only after construction; `check` may run on several threads at
// once (the marks of what was alerted have their own lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/sigma/sigma_rules.h"

namespace endpoint::monitor {

// Bytes of a command line carried in an alert's details.
inline constexpr std::size_t ALERT_COMMAND_LINE_LIMIT = 1024;

class SigmaAlerts {
 public:
  struct Options {
    bool builtin_rules = true;
    // The user's rules folder; empty: HALVEX_RULES_DIR, else agent home / "rules".
    std::filesystem::path rules_dir;
  };

  // Who an event is about, for the alert's text and details. Empty fields are left out, or shown
  // as null where the details always carry them.
  struct Subject {
    int pid = 0;                   // 0: not known
    std::uint64_t start_time = 0;  // tells a reused pid from the first holder
    std::string image;
    std::string command_line;
    std::string parent_image;
    std::string user;
    std::string target_filename;  // file events
    std::string destination_ip;   // connection events
    std::uint16_t destination_port = 0;
  };

  SigmaAlerts(AlertManager& alerts, common::logging::Logger& log, Options options);

  const sigma::RuleSet& rules() const { return rules_; }

  // Every rule of the event's log source; an alert for each match not raised before.
  void check(const sigma::Event& event, const Subject& subject);
  // A file created or written at `path` by a process not known (the file watcher does not say).
  void check_file(const std::string& path);

 private:
  void load(const Options& options);

  AlertManager& alerts_;
  common::logging::Logger& log_;
  sigma::RuleSet rules_;

  struct Key {
    const sigma::Rule* rule;
    int pid;
    std::uint64_t start_time;
    std::size_t target;  // hash of the target, only where no process is known
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.rule) ^ (std::hash<std::uint64_t>()(k.start_time) << 1) ^
             (static_cast<std::size_t>(k.pid) << 7) ^ (k.target << 3);
    }
  };
  std::mutex alerted_lock_;
  std::unordered_set<Key, KeyHash> alerted_;
};

}  // namespace endpoint::monitor
