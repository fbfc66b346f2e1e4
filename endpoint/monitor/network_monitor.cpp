/*
 * Reads the socket table of a shared process snapshot on each `scan` and raises alerts for
 * suspicious remote ports, first-seen hosts and processes holding too many established
 * connections. It also records, per process, the remote ports it started connections to and the
 * addresses still unanswered, so `judge_attempts` can raise port-scan alerts. `scan` walks the
 * sockets twice: once to collect listening local ports, then to classify each TCP connection as
 * started or accepted, feed attempts into `tried_`, hand new connections to the Sigma rules
 * through `check_rules`, and count established ones per pid. The de-duplication sets persist
 * across scans and are cleared together when the known-address set passes its cap.
 */
#include "endpoint/monitor/network_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "endpoint/logging_config.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

template <std::size_t N>
bool listed(const std::array<std::uint16_t, N>& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Beyond these a process's attempts need no more counting: it has tripped already.
constexpr std::size_t MAX_TRIED_KEPT = 1024;
// Processes whose attempts are kept; past this the memory starts afresh.
constexpr std::size_t MAX_TRYING_PROCESSES = 4096;

// Binary search, so `snapshot.processes` must be sorted by ascending pid; nullptr when no entry
// has exactly that pid.
const platform::ProcessInfo* find_process(const platform::ProcessSnapshot& snapshot, int pid) {
  auto found = std::lower_bound(
      snapshot.processes.begin(), snapshot.processes.end(), pid,
      [](const platform::ProcessInfo& process, int wanted) { return process.pid < wanted; });
  return found != snapshot.processes.end() && found->pid == pid ? &*found : nullptr;
}

}  // namespace

// The agent's own pid is read once here; `scan` uses it to keep the agent's connections out of
// attempt counting and out of the known-address memory.
NetworkMonitor::NetworkMonitor(AlertManager& alerts, ProcessSnapshots& snapshots, Clock clock)
    : alerts_(alerts),
      snapshots_(snapshots),
      log_(get_monitor_logger("network")),
      clock_(std::move(clock)),
      own_pid_(static_cast<int>(::getpid())) {}

// pid 0 never reaches the snapshot lookup; any other pid without a name falls back to "pid:" plus
// the number.
std::string NetworkMonitor::get_process_name(int pid) const {
  if (pid == 0) return "unknown";
  auto name = snapshots_.process_name(pid);
  return name ? *name : "pid:" + std::to_string(pid);
}

void NetworkMonitor::scan() {
  // A socket failure is rethrown so it escapes `scan`; a missing table with no failure is taken as
  // lack of permission and ends the scan quietly.
  auto snapshot = snapshots_.take(ProcessSnapshots::Reader::NETWORK);
  // Without the table this scan has nothing to look at; the failure is the runtime's to log.
  if (snapshot->socket_failure) throw *snapshot->socket_failure;
  if (!snapshot->sockets) {
    log_.debug("Access denied for net_connections — running without root");
    return;
  }

  const TimePoint now = clock_();
  // False when no rules are set, which also keeps `check_rules`, which dereferences `rules_`, from
  // running.
  const bool judged = rules_ && rules_->rules().reads(sigma::LogSource::NETWORK_CONNECTION);
  // A connection whose local port something here listens on was accepted, not started.
  std::unordered_set<std::uint16_t> listening;
  for (const platform::Socket& socket : *snapshot->sockets) {
    if (socket.status == "LISTEN" && socket.local) listening.insert(socket.local->port);
  }

  // Keys judged or still standing in this scan; they replace `judged_` once the walk ends.
  std::set<std::pair<std::uint64_t, int>> judged_now;

  // Established connections per pid, in order of first appearance.
  std::vector<std::pair<int, std::size_t>> counts;
  // Index into `counts` for each pid, so a pid's count is found without searching the vector.
  std::unordered_map<int, std::size_t> position;

  for (const platform::Socket& socket : *snapshot->sockets) {
    // Only TCP sockets with a remote end matter, and of those only ESTABLISHED or SYN_SENT.
    if (socket.transport != platform::Transport::TCP || !socket.remote) continue;
    const bool established = socket.status == "ESTABLISHED";
    if (!established && socket.status != "SYN_SENT") continue;
    // A SYN_SENT socket is always started here; an established one counts as accepted only when
    // its local port is in `listening`. For example, established with local port 22 while
    // something listens on 22 is accepted; with no local end it counts as started.
    const bool initiated = !established || !socket.local || !listening.contains(socket.local->port);
    // Accepted connections with no rules to run skip straight to the per-pid counting below.
    if (initiated || judged) {
      const auto carried = platform::mapped_ipv4(socket.remote->ip);
      const std::string& host = carried ? *carried : socket.remote->ip;
      if (initiated && socket.pid != 0 && socket.pid != own_pid_) {
        // At 4096 tracked pids a new pid clears the whole attempt memory rather than evicting one
        // entry.
        if (tried_.size() >= MAX_TRYING_PROCESSES && !tried_.contains(socket.pid)) tried_.clear();
        Tried& tried = tried_[socket.pid];
        // After 1024 distinct ports only ports already held are refreshed; that is well past the
        // 100 that trips an alert, so the count cannot fall below the threshold by this cap.
        if (tried.ports.size() < MAX_TRIED_KEPT || tried.ports.contains(socket.remote->port)) {
          tried.ports[socket.remote->port] = now;
        }
        // Busy programs (a browser) reach many addresses in a minute; calls left unanswered
        // to that many are a sweep.
        if (!established &&
            (tried.addresses.size() < MAX_TRIED_KEPT || tried.addresses.contains(host))) {
          tried.addresses[host] = now;
        }
      }
      // Each connection once for each process holding it: the rules read nothing that changes
      // while it stands. One whose owner is not seen yet is judged again when it is.
      if (judged) {
        const std::pair<std::uint64_t, int> key{socket.inode, socket.pid};
        // Sockets lacking an inode or pid are judged on every scan, because they never enter
        // `judged_now`.
        const bool known = socket.inode != 0 && socket.pid != 0;
        if (!known || !judged_.contains(key)) check_rules(*snapshot, socket, host, initiated);
        if (known) judged_now.insert(key);
      }
    }
    // Everything below counts and alerts on established connections only.
    if (!established) continue;
    const std::string& ip = socket.remote->ip;
    const std::uint16_t port = socket.remote->port;
    const std::uint16_t local_port = socket.local ? socket.local->port : 0;
    const int pid = socket.pid;

    // A new pid gets the next index and a zero count, so `counts` keeps first-appearance order,
    // and alerts follow that order.
    auto [slot, added] = position.try_emplace(pid, counts.size());
    if (added) counts.emplace_back(pid, 0);
    ++counts[slot->second].second;

    // Alerts show the address as the table gave it; the memory keeps the host it reaches, so a
    // dual-stack program's "::ffff:192.0.2.7" is the same address as "192.0.2.7".
    const auto carried = platform::mapped_ipv4(ip);
    const std::string& host = carried ? *carried : ip;

    const std::string endpoint = ip + ":" + std::to_string(port);
    // `emplace(...).second` limits this alert to once per (pid, host, port) until the sets are
    // reset.
    if (listed(SUSPICIOUS_REMOTE_PORTS, port) &&
        suspicious_port_alerted_.emplace(pid, host, port).second) {
      const std::string process = get_process_name(pid);
      alerts_.emit(Alert(
          Severity::HIGH, AlertCategory::NETWORK, "Connection to suspicious port: " + endpoint,
          "Process " + process + " (PID " + std::to_string(pid) + ") connected to " + endpoint,
          "network_monitor",
          ordered_json{{"remote_ip", ip},
                       {"remote_port", port},
                       {"local_port", local_port},
                       {"pid", pid},
                       {"process", process}}));
    }

    // An address is known from its first connection on, whatever port that used; the agent's
    // own calls (feeds, cloud) say nothing of what the user's programs reach.
    if (pid != own_pid_ && known_remote_ips_.insert(host).second && !listed(COMMON_PORTS, port) &&
        first_seen_alerted_.insert(host).second) {
      // Reached only when a pid other than the agent's has just added this host to
      // `known_remote_ips_` and the port is not common. Because the insert runs before the port
      // test, a host first reached on 443 stays known, and a later connection to it on port 4000
      // raises nothing.
      const std::string process = get_process_name(pid);
      alerts_.emit(
          Alert(Severity::LOW, AlertCategory::NETWORK, "First-seen connection: " + endpoint,
                "Process " + process + " connected to previously unseen IP", "network_monitor",
                ordered_json{
                    {"remote_ip", ip}, {"remote_port", port}, {"pid", pid}, {"process", process}}));
    }
  }

  // Pids over the limit in this scan; any pid outside this set loses its alert mark below.
  std::unordered_set<int> above;
  for (const auto& [pid, count] : counts) {
    // The limit is strict: exactly 50 connections does not alert, 51 does.
    if (count <= MAX_CONNECTIONS_PER_PROCESS) continue;
    above.insert(pid);
    // Alerts once per stretch above the limit, not on every scan.
    if (!high_conn_alerted_.insert(pid).second) continue;
    const std::string process = get_process_name(pid);
    alerts_.emit(Alert(
        Severity::MEDIUM, AlertCategory::NETWORK,
        "High connection count: " + process + " (" + std::to_string(count) + " connections)",
        "PID " + std::to_string(pid) + " has " + std::to_string(count) +
            " active connections (threshold: " + std::to_string(MAX_CONNECTIONS_PER_PROCESS) + ")",
        "network_monitor",
        ordered_json{{"pid", pid}, {"process", process}, {"connection_count", count}}));
  }
  // Re-armed by any scan that counts the process at 50 or fewer (none at all included).
  std::erase_if(high_conn_alerted_, [&](int pid) { return !above.contains(pid); });

  // Runs after the walk so this scan's timestamps are already in `tried_`.
  judge_attempts(now);
  // Only keys seen in this scan survive. A connection that vanishes for a scan and returns with
  // the same inode and pid is judged again.
  judged_ = std::move(judged_now);

  // Past 50000 hosts all three de-duplication sets are cleared, so first-seen and suspicious-port
  // alerts may repeat for hosts already reported; `high_conn_alerted_`, `tried_` and `judged_` are
  // kept.
  if (known_remote_ips_.size() > MAX_KNOWN_IPS_) {
    known_remote_ips_.clear();
    first_seen_alerted_.clear();
    suspicious_port_alerted_.clear();
    log_.info("Reset IP tracking sets (exceeded %d entries)", static_cast<int>(MAX_KNOWN_IPS_));
  }
}

// Entries older than `SCAN_WINDOW` (strictly over 60 s) are dropped first, and a pid with nothing
// left is removed; the rest are tested against the limits.
void NetworkMonitor::judge_attempts(TimePoint now) {
  for (auto it = tried_.begin(); it != tried_.end();) {
    Tried& tried = it->second;
    std::erase_if(tried.ports, [&](const auto& entry) { return now - entry.second > SCAN_WINDOW; });
    std::erase_if(tried.addresses,
                  [&](const auto& entry) { return now - entry.second > SCAN_WINDOW; });
    if (tried.ports.empty() && tried.addresses.empty()) {
      it = tried_.erase(it);
      continue;
    }
    const int pid = it->first;
    ++it;
    // Either limit is enough: 101 distinct ports, or 51 unanswered addresses, within the window.
    if (tried.ports.size() <= MAX_PORTS_TRIED && tried.addresses.size() <= MAX_ADDRESSES_TRIED) {
      continue;
    }
    auto alerted = scan_alerted_.find(pid);
    // A pid alerted less than an hour ago stays silent; a missing stamp or one an hour old lets it
    // alert.
    if (alerted != scan_alerted_.end() && now - alerted->second < SCAN_REALERT) continue;
    scan_alerted_[pid] = now;
    const std::string process = get_process_name(pid);
    Alert alert(Severity::MEDIUM, AlertCategory::NETWORK, "Port scan from " + process,
                "Process " + process + " (PID " + std::to_string(pid) + ") tried " +
                    std::to_string(tried.ports.size()) + " remote ports, and " +
                    std::to_string(tried.addresses.size()) +
                    " addresses that had not answered, within a minute",
                "network_monitor",
                ordered_json{{"pid", pid},
                             {"process", process},
                             {"ports_tried", tried.ports.size()},
                             {"addresses_tried", tried.addresses.size()}});
    alert.mitre_tactics = {"TA0007"};
    alert.mitre_techniques = {"T1046"};
    alerts_.emit(std::move(alert));
  }
  // Drops stamps an hour old, matching the `<` test above, so the map holds only pids still inside
  // their quiet hour.
  std::erase_if(scan_alerted_,
                [&](const auto& entry) { return now - entry.second >= SCAN_REALERT; });
}

// Caller guarantees `rules_` is set and `socket.remote` is present. The subject carries the
// process details for the alert, and the event carries the fields the rules match on.
void NetworkMonitor::check_rules(const platform::ProcessSnapshot& snapshot,
                                 const platform::Socket& socket, const std::string& host,
                                 bool initiated) {
  using sigma::Field;
  SigmaAlerts::Subject subject;
  subject.pid = socket.pid;
  const platform::ProcessInfo* process =
      socket.pid != 0 ? find_process(snapshot, socket.pid) : nullptr;
  if (process) {
    subject.start_time = process->start_time;
    subject.image = process->exe.value_or(std::string());
    if (process->username) subject.user = *process->username;
    if (process->arguments) {
      for (const auto& argument : *process->arguments) {
        // The limit is tested before appending, so the joined line can pass
        // `ALERT_COMMAND_LINE_LIMIT` by at most one argument and its space.
        if (subject.command_line.size() > ALERT_COMMAND_LINE_LIMIT) break;
        if (!subject.command_line.empty()) subject.command_line += ' ';
        subject.command_line += argument;
      }
    }
  }
  // The destination is the host form, so a mapped IPv6 address reaches the rules as its IPv4
  // address.
  subject.destination_ip = host;
  subject.destination_port = socket.remote->port;

  sigma::Event event(sigma::LogSource::NETWORK_CONNECTION);
  event.set(Field::DESTINATION_IP, host);
  event.set(Field::DESTINATION_PORT, std::to_string(socket.remote->port));
  event.set(Field::INITIATED, initiated ? "true" : "false");
  // Image, process id and user are set only when known; an absent field is left unset, not set to
  // empty text.
  if (!subject.image.empty()) event.set(Field::IMAGE, subject.image);
  if (socket.pid != 0) event.set(Field::PROCESS_ID, std::to_string(socket.pid));
  if (!subject.user.empty()) event.set(Field::USER, subject.user);
  rules_->check(event, subject);
}

}  // namespace endpoint::monitor
