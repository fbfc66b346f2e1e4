// The connection monitor: once per monitor interval it reads the machine's table of established
// connections and raises an alert for a connection to a suspicious remote port, for the first
// connection to a remote address never seen before (unless on a common service port), and for a
// process holding more than 50 established connections at once.
//
// Attempts count too: every connection a process started (established, or still in SYN-SENT at
// the scan) is remembered for a minute by its remote port, and each one still in SYN-SENT by its
// remote address as well; a process that tried more than 100 distinct ports, or more than 50
// distinct addresses that had not answered, within a minute raises "Port scan from {process}",
// once per process per hour. Each such connection is also a network_connection event
// for the Sigma rules, where they are set. The agent's own connections (to its feeds and its
// cloud) never make an address known.
//
// All memory is for the life of the agent; the address sets are cleared when they pass 50000
// addresses. An IPv4-mapped IPv6 address counts as the IPv4 address it carries; alerts show it
// as the table gave it. Connections whose owner is not visible count under pid 0.
//
// Threads: `scan` runs on the loop thread, one call at a time; nothing else touches the fields.
// Failures: a refused socket table ends the scan with a DEBUG line; a process that has gone by the
// time of its alert is shown as "pid:<pid>"; any other failure escapes `scan`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/process_snapshot.h"
#include "endpoint/monitor/sigma_alerts.h"

namespace endpoint::monitor {

inline constexpr std::array<std::uint16_t, 12> SUSPICIOUS_REMOTE_PORTS = {
    1337, 3389, 4444, 5555, 6666, 6667, 6668, 6669, 7777, 8888, 9999, 31337};
inline constexpr std::array<std::uint16_t, 12> COMMON_PORTS = {22,  53,  80,  123,  443,  465,
                                                               587, 993, 995, 5353, 8080, 8443};
inline constexpr std::size_t MAX_CONNECTIONS_PER_PROCESS = 50;
// Distinct remote ports, or addresses, one process may try within SCAN_WINDOW.
inline constexpr std::size_t MAX_PORTS_TRIED = 100;
inline constexpr std::size_t MAX_ADDRESSES_TRIED = 50;
inline constexpr std::chrono::seconds SCAN_WINDOW{60};
inline constexpr std::chrono::hours SCAN_REALERT{1};

class NetworkMonitor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  NetworkMonitor(AlertManager& alerts, ProcessSnapshots& snapshots,
                 Clock clock = std::chrono::steady_clock::now);

  // The rules that judge each connection; set before the first scan.
  void set_rules(SigmaAlerts* rules) { rules_ = rules; }

  void scan();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // What one process tried within the window: when each port and each address was last seen.
  struct Tried {
    std::unordered_map<std::uint16_t, TimePoint> ports;
    std::unordered_map<std::string, TimePoint> addresses;
  };

  // Judges the process's attempts of the window; forgets what is older.
  void judge_attempts(TimePoint now);
  void check_rules(const platform::ProcessSnapshot& snapshot, const platform::Socket& socket,
                   const std::string& host, bool initiated);

  static constexpr std::size_t MAX_KNOWN_IPS_ = 50000;

  // "unknown" for pid 0, the process's name, or "pid:<pid>" when it is gone or may not be read.
  std::string get_process_name(int pid) const;

  AlertManager& alerts_;
  ProcessSnapshots& snapshots_;
  common::logging::Logger& log_;
  // Addresses in these sets are the hosts reached: a mapped address as the IPv4 one it carries.
  std::unordered_set<std::string> known_remote_ips_;
  std::unordered_set<std::string> first_seen_alerted_;
  std::set<std::tuple<int, std::string, std::uint16_t>> suspicious_port_alerted_;
  std::unordered_set<int> high_conn_alerted_;
  Clock clock_;
  SigmaAlerts* rules_ = nullptr;
  int own_pid_;
  std::unordered_map<int, Tried> tried_;
  // (socket inode, pid) the rules saw at the last scan.
  std::set<std::pair<std::uint64_t, int>> judged_;
  std::unordered_map<int, TimePoint> scan_alerted_;
};

}  // namespace endpoint::monitor
