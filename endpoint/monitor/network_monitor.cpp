#include "endpoint/monitor/network_monitor.h"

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

}  // namespace

NetworkMonitor::NetworkMonitor(AlertManager& alerts, ProcessSnapshots& snapshots)
    : alerts_(alerts), snapshots_(snapshots), log_(get_monitor_logger("network")) {}

std::string NetworkMonitor::get_process_name(int pid) const {
  if (pid == 0) return "unknown";
  auto name = snapshots_.process_name(pid);
  return name ? *name : "pid:" + std::to_string(pid);
}

void NetworkMonitor::scan() {
  auto snapshot = snapshots_.take(ProcessSnapshots::Reader::NETWORK);
  // Without the table this scan has nothing to look at; the failure is the runtime's to log.
  if (snapshot->socket_failure) throw *snapshot->socket_failure;
  if (!snapshot->sockets) {
    log_.debug("Access denied for net_connections — running without root");
    return;
  }

  // Established connections per pid, in order of first appearance.
  std::vector<std::pair<int, std::size_t>> counts;
  std::unordered_map<int, std::size_t> position;

  for (const platform::Socket& socket : *snapshot->sockets) {
    if (socket.status != "ESTABLISHED" || !socket.remote) continue;
    const std::string& ip = socket.remote->ip;
    const std::uint16_t port = socket.remote->port;
    const std::uint16_t local_port = socket.local ? socket.local->port : 0;
    const int pid = socket.pid;

    auto [slot, added] = position.try_emplace(pid, counts.size());
    if (added) counts.emplace_back(pid, 0);
    ++counts[slot->second].second;

    // Alerts show the address as the table gave it; the memory keeps the host it reaches, so a
    // dual-stack program's "::ffff:192.0.2.7" is the same address as "192.0.2.7".
    const auto carried = platform::mapped_ipv4(ip);
    const std::string& host = carried ? *carried : ip;

    const std::string endpoint = ip + ":" + std::to_string(port);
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

    // An address is known from its first connection on, whatever port that used.
    if (known_remote_ips_.insert(host).second && !listed(COMMON_PORTS, port) &&
        first_seen_alerted_.insert(host).second) {
      const std::string process = get_process_name(pid);
      alerts_.emit(
          Alert(Severity::LOW, AlertCategory::NETWORK, "First-seen connection: " + endpoint,
                "Process " + process + " connected to previously unseen IP", "network_monitor",
                ordered_json{
                    {"remote_ip", ip}, {"remote_port", port}, {"pid", pid}, {"process", process}}));
    }
  }

  std::unordered_set<int> above;
  for (const auto& [pid, count] : counts) {
    if (count <= MAX_CONNECTIONS_PER_PROCESS) continue;
    above.insert(pid);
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

  if (known_remote_ips_.size() > MAX_KNOWN_IPS_) {
    known_remote_ips_.clear();
    first_seen_alerted_.clear();
    suspicious_port_alerted_.clear();
    log_.info("Reset IP tracking sets (exceeded %d entries)", static_cast<int>(MAX_KNOWN_IPS_));
  }
}

}  // namespace endpoint::monitor
