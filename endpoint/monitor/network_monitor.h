// The connection monitor: once per monitor interval it reads the machine's table of established
// connections and raises an alert for a connection to a suspicious remote port, for the first
// connection to a remote address never seen before (unless on a common service port), and for a
// process holding more than 50 established connections at once.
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
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/process_snapshot.h"

namespace endpoint::monitor {

inline constexpr std::array<std::uint16_t, 12> SUSPICIOUS_REMOTE_PORTS = {
    1337, 3389, 4444, 5555, 6666, 6667, 6668, 6669, 7777, 8888, 9999, 31337};
inline constexpr std::array<std::uint16_t, 12> COMMON_PORTS = {22,  53,  80,  123,  443,  465,
                                                               587, 993, 995, 5353, 8080, 8443};
inline constexpr std::size_t MAX_CONNECTIONS_PER_PROCESS = 50;

class NetworkMonitor {
 public:
  NetworkMonitor(AlertManager& alerts, ProcessSnapshots& snapshots);

  void scan();

 private:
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
};

}  // namespace endpoint::monitor
