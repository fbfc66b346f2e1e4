/*
 * Maps alerts to MITRE ATT&CK ids by scanning one constant table in order. Rows with a source are
 * matched by attack_mapping_for on the alert's source, the start of its title and, optionally, a
 * case-insensitive substring of one detail. The first hit wins, so each source lists its narrow
 * rows before a catch-all row whose empty title prefix matches any title. Rows with an empty
 * source are reached only by kind, through attack_mapping_named. fill_attack_ids and
 * apply_attack_ids turn a row's blank-separated id strings into the alert's tactic and technique
 * lists.
 */
#include "endpoint/monitor/attack_map.h"

#include <array>

namespace endpoint::monitor {
namespace {

// Tactics: TA0002 Execution, TA0003 Persistence, TA0004 Privilege Escalation, TA0005 Defense
// Evasion, TA0006 Credential Access, TA0007 Discovery, TA0008 Lateral Movement, TA0011 Command
// and Control, TA0040 Impact.
constexpr auto TABLE = std::to_array<AttackMapping>({
    // Persistence places on Linux, looked up by kind by the persistence watch.
    {"persistence.shell_config", "", "", "", "", "TA0003 TA0004", "T1546.004",
     "Unix Shell Configuration Modification"},
    {"persistence.systemd_service", "", "", "", "", "TA0003 TA0004", "T1543.002",
     "Systemd Service"},
    {"persistence.systemd_timer", "", "", "", "", "TA0002 TA0003 TA0004", "T1053.006",
     "Systemd Timers"},
    {"persistence.xdg_autostart", "", "", "", "", "TA0003 TA0004", "T1547.013",
     "XDG Autostart Entries"},
    {"persistence.cron", "", "", "", "", "TA0002 TA0003 TA0004", "T1053.003", "Cron"},
    {"persistence.at", "", "", "", "", "TA0002 TA0003 TA0004", "T1053.002", "At"},
    {"persistence.ssh", "", "", "", "", "TA0003 TA0004", "T1098.004", "SSH Authorized Keys"},
    {"persistence.dynamic_linker", "", "", "", "", "TA0003 TA0004 TA0005", "T1574.006",
     "Dynamic Linker Hijacking"},
    {"persistence.path_interception", "", "", "", "", "TA0003 TA0004 TA0005", "T1574.007",
     "Path Interception by PATH Environment Variable"},
    {"persistence.logon_script", "", "", "", "", "TA0003 TA0004", "T1037",
     "Boot or Logon Initialization Scripts"},
    {"persistence.desktop_entry", "", "", "", "", "TA0003 TA0004", "T1546",
     "Event Triggered Execution"},
    {"evasion.history", "", "", "", "", "TA0005", "T1070.003", "Clear Command History"},
    {"evasion.permissions", "", "", "", "", "TA0005", "T1222.002",
     "Linux and Mac File and Directory Permissions Modification"},
    {"evasion.timestomp", "", "", "", "", "TA0005", "T1070.006", "Timestomp"},
    {"transfer.dropped_executable", "", "", "", "", "TA0011 TA0005", "T1105 T1027",
     "Ingress Tool Transfer"},

    // Process monitor.
    {"process.miner", "process_monitor", "Suspicious process ", "name", "miner", "TA0040",
     "T1496", "Resource Hijacking"},
    {"process.xmrig", "process_monitor", "Suspicious process ", "name", "xmrig", "TA0040",
     "T1496", "Resource Hijacking"},
    {"process.nmap", "process_monitor", "Suspicious process ", "name", "nmap", "TA0007", "T1046",
     "Network Service Discovery"},
    {"process.masscan", "process_monitor", "Suspicious process ", "name", "masscan", "TA0007",
     "T1046", "Network Service Discovery"},
    {"process.ncat", "process_monitor", "Suspicious process ", "name", "ncat", "TA0011", "T1095",
     "Non-Application Layer Protocol"},
    {"process.socat", "process_monitor", "Suspicious process ", "name", "socat", "TA0011",
     "T1095", "Non-Application Layer Protocol"},
    {"process.suspicious", "process_monitor", "Suspicious process ", "", "", "TA0002", "T1059",
     "Command and Scripting Interpreter"},
    {"process.high_cpu", "process_monitor", "Sustained high CPU: ", "", "", "TA0040", "T1496",
     "Resource Hijacking"},
    {"process.reverse_shell", "process_monitor", "Reverse shell ", "", "", "TA0002 TA0011",
     "T1059.004", "Unix Shell"},
    {"process.listener", "process_monitor", "New listener on privileged port: ", "", "",
     "TA0011", "T1571", "Non-Standard Port"},
    {"process.other", "process_monitor", "", "", "", "TA0002", "T1059",
     "Command and Scripting Interpreter"},

    // Connection monitor.
    {"network.suspicious_port", "network_monitor", "Connection to suspicious port: ", "", "",
     "TA0011", "T1571", "Non-Standard Port"},
    {"network.first_seen", "network_monitor", "First-seen connection: ", "", "", "TA0011",
     "T1071", "Application Layer Protocol"},
    {"network.connection_count", "network_monitor", "High connection count: ", "", "", "TA0007",
     "T1046", "Network Service Discovery"},
    {"network.other", "network_monitor", "", "", "", "TA0011", "T1071",
     "Application Layer Protocol"},

    // File integrity monitor (the macOS places and the extra paths).
    {"fim.launch_daemon", "file_integrity", "File ", "path", "/LaunchDaemons/",
     "TA0003 TA0004", "T1543.004", "Launch Daemon"},
    {"fim.launch_agent", "file_integrity", "File ", "path", "/LaunchAgents/", "TA0003 TA0004",
     "T1543.001", "Launch Agent"},
    {"fim.binary", "file_integrity", "File ", "", "", "TA0003", "T1554",
     "Compromise Host Software Binary"},
    {"fim.other", "file_integrity", "", "", "", "TA0003", "T1554",
     "Compromise Host Software Binary"},

    // Ransomware canaries and response.
    {"ransomware.canary", "ransomware_monitor", "RANSOMWARE: Canary file ", "", "", "TA0040",
     "T1486", "Data Encrypted for Impact"},
    {"ransomware.activity", "ransomware_monitor", "", "", "", "TA0040", "T1486",
     "Data Encrypted for Impact"},

    // macOS monitors.
    {"auth.brute_force", "auth_monitor", "Brute force detected: ", "", "", "TA0006", "T1110",
     "Brute Force"},
    {"auth.sudo", "auth_monitor", "Sudo command executed", "", "", "TA0004 TA0005", "T1548.003",
     "Sudo and Sudo Caching"},
    {"auth.other", "auth_monitor", "", "", "", "TA0006", "T1110", "Brute Force"},
    {"tcc.permission", "tcc_monitor", "", "", "", "TA0004 TA0005", "T1548.006",
     "TCC Manipulation"},
    {"gatekeeper.unquarantined", "gatekeeper_monitor", "Unquarantined executable: ", "", "",
     "TA0005", "T1553.001", "Gatekeeper Bypass"},
    {"gatekeeper.clickfix", "gatekeeper_monitor", "ClickFix attack: ", "", "", "TA0002 TA0005",
     "T1059.004 T1140", "Unix Shell"},
    {"gatekeeper.osascript", "gatekeeper_monitor", "Credential phishing via osascript", "", "",
     "TA0006", "T1056.002", "GUI Input Capture"},
    {"gatekeeper.other", "gatekeeper_monitor", "", "", "", "TA0005", "T1553.001",
     "Gatekeeper Bypass"},
    {"health.firewall", "macos_health", "Security check failed: ", "check", "firewall",
     "TA0005", "T1562.004", "Disable or Modify System Firewall"},
    {"health.ssh_remote", "macos_health", "Security check failed: ", "check", "ssh_remote",
     "TA0008", "T1021.004", "SSH"},
    {"health.other", "macos_health", "", "", "", "TA0005", "T1562.001",
     "Disable or Modify Tools"},

    // The agent itself: stopped by something other than its own shutdown.
    {"agent.terminated", "agent", "Agent terminated unexpectedly", "", "", "TA0005",
     "T1562.001", "Disable or Modify Tools"},
    {"agent.other", "agent", "", "", "", "TA0005", "T1562.001", "Disable or Modify Tools"},
});

// True when the row names no detail, or when the alert's details are an object whose `detail_key`
// entry is a string containing `detail_contains`. Missing details, details that are not an object,
// a missing key or a value that is not a string (a number, say) never match, so the scan goes on
// to the next row.
bool detail_matches(const Alert& alert, const AttackMapping& row) {
  if (row.detail_key.empty()) return true;
  const std::string key(row.detail_key);
  if (!alert.details.is_object() || !alert.details.contains(key)) return false;
  const auto& value = alert.details[key];
  if (!value.is_string()) return false;
  // Compared without regard to case (process names).
  auto lower = [](std::string text) {
    // Only ASCII A to Z are folded; other bytes, including UTF-8 sequences, are compared as they
    // are.
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  // Both sides are lowered before the substring search. A process name "XMRig-6.2" becomes
  // "xmrig-6.2", which contains "xmrig", so process.xmrig matches; it does not contain "miner", so
  // process.miner, listed first, is passed over.
  return lower(value.get<std::string>()).find(lower(std::string(row.detail_contains))) !=
         std::string::npos;
}

// Splits a blank-separated id list: "TA0003 TA0004" gives two ids, and an empty string gives none.
std::vector<std::string> split_ids(std::string_view ids) {
  std::vector<std::string> out;
  while (!ids.empty()) {
    auto blank = ids.find(' ');
    // A blank at the front (from a leading or doubled blank) would give an empty token, which is
    // skipped; with no blank left, substr takes the rest of the text as the last id.
    if (blank != 0) out.emplace_back(ids.substr(0, blank));
    // The last token has been taken. A trailing blank instead ends the loop by leaving the view
    // empty, so "A " gives just "A".
    if (blank == std::string_view::npos) break;
    ids.remove_prefix(blank + 1);
  }
  return out;
}

}  // namespace

// The table is a static constant, so this span and the pointers returned below stay valid for the
// whole program.
std::span<const AttackMapping> attack_table() { return TABLE; }

const AttackMapping* attack_mapping_for(const Alert& alert) {
  for (const auto& row : TABLE) {
    // Kind-only rows (empty source) are skipped even for an alert whose own source is empty,
    // because the emptiness test comes first.
    if (row.source.empty() || row.source != alert.source) continue;
    // An empty prefix matches every title, which makes the last row of each source
    // ("process.other", "network.other", ...) its catch-all.
    if (!alert.title.starts_with(row.title_prefix)) continue;
    if (detail_matches(alert, row)) return &row;
  }
  // Null when the alert's source is not in the table, or none of its rows match the title and
  // details.
  return nullptr;
}

// Linear scan for an exact kind, which also reaches the rows that attack_mapping_for never
// considers; null for an unknown kind.
const AttackMapping* attack_mapping_named(std::string_view kind) {
  for (const auto& row : TABLE) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// Overwrites both lists; the ids are copied out of the table's views into strings the alert owns.
void apply_attack_ids(Alert& alert, const AttackMapping& mapping) {
  alert.mitre_tactics = split_ids(mapping.tactics);
  alert.mitre_techniques = split_ids(mapping.techniques);
}

bool fill_attack_ids(Alert& alert) {
  // Ids the monitor already set are kept untouched; one non-empty list is enough for the alert to
  // count as having ids.
  if (!alert.mitre_tactics.empty() || !alert.mitre_techniques.empty()) return true;
  const AttackMapping* row = attack_mapping_for(alert);
  // No matching row: the lists stay empty and false tells the caller the alert carries no ids.
  if (row == nullptr) return false;
  apply_attack_ids(alert, *row);
  return true;
}

}  // namespace endpoint::monitor
