// NetworkScanner, the agent's network-side detector. Each `scan` cycle discovers devices in the
// neighbour (ARP) table, checks the machine's established connections against the blocklists of
// the threat-intelligence feeds (feeds.h) and a fixed set of suspicious remote ports, forgets
// once an hour (the first time an hour after construction) which connections it reported and
// evicts devices not seen for a day, and hands over the network findings of the cycle. A
// connection that stays open is therefore reported once per hour.
//
// It reads the tables through the host commands `ip neigh` (then `arp -a`) and `netstat -an`,
// each bounded by a time-out; a missing command or a time-out yields no data for that step.
// Where netstat is not installed the connections come from the system socket table instead,
// with the endpoints written as netstat writes them (logged once at INFO).
//
// Threads: `scan` runs on one worker thread at a time, and so do `initial_load` and
// `update_feeds_if_needed` (possibly at the same time as a scan). The device map, the connection
// keys and the clean-up time are touched only by the scanning thread; the findings list is
// guarded by `findings_lock_`. `blocklist_stats` may be read from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/config.h"
#include "agent/network/feeds.h"
#include "common/logging.h"

namespace agent::network {

inline constexpr int SUSPICIOUS_PORTS[] = {1337, 4444, 5555, 6666, 6667,
                                           6697, 7777, 8888, 9999, 31337};

struct Observable {
  std::string name;
  std::optional<int> type_id;  // 2: an IP address
  std::string value;
};

// The record a scan produces for delivery to the cloud.
struct NetworkFinding {
  std::string type_name;
  int severity_id = 2;  // 2 (LOW) or 4 (HIGH)
  std::string message;
  std::string category;  // "network_activity" or "security_finding"
  std::vector<Observable> observables;
};

// The finding as a JSON object: "type_name", "severity_id", "message", "category",
// "observables" (each "name", then "type_id" where present, then "value"), in that order.
nlohmann::ordered_json to_json(const NetworkFinding& finding);

struct BlocklistStats {
  std::size_t ip_count = 0;
  std::size_t cidr_count = 0;
  std::size_t domain_count = 0;
  std::size_t nrd_count = 0;
  std::size_t device_count = 0;
  std::uint64_t findings_sent = 0;
};

struct DeviceRecord {
  std::string ip;
  std::string mac;
  double first_seen = 0;
  std::optional<double> last_seen;
};

class NetworkScanner {
 public:
  // The system's defaults unless a test gives others.
  struct Options {
    std::optional<std::filesystem::path> data_dir;  // DATA_DIR()
    std::optional<std::filesystem::path> feed_dir;  // FEED_DIR()
    std::optional<FeedSources> sources;             // the built-in table and HALVEX_FEEDS_FILE
    std::function<double()> clock;                  // Unix time in seconds
    std::chrono::milliseconds command_timeout = std::chrono::seconds(10);
    std::filesystem::path proc_root = "/proc";  // the socket table where netstat is missing
  };

  // Creates the data and feed directories; every list starts empty.
  explicit NetworkScanner(const AgentConfig& config) : NetworkScanner(config, Options{}) {}
  NetworkScanner(const AgentConfig& config, Options options);
  NetworkScanner(const NetworkScanner&) = delete;
  NetworkScanner& operator=(const NetworkScanner&) = delete;

  void initial_load() { feeds_.initial_load(); }
  void update_feeds_if_needed() { feeds_.update_feeds_if_needed(); }
  // Abandons the feed download in flight and every later one (any thread; see ThreatFeeds).
  void stop_feed_downloads() { feeds_.stop(); }

  // One cycle; the findings gathered since the last hand-over.
  std::vector<NetworkFinding> scan();

  BlocklistStats blocklist_stats() const;

  static std::uint64_t domain_hash(std::string_view domain) {
    return ThreatFeeds::domain_hash(domain);
  }
  bool is_nrd(std::string_view domain) const { return feeds_.is_nrd(domain); }

  const ThreatFeeds& feeds() const { return feeds_; }

 private:
  void scan_devices();
  void process_device(const std::string& ip_addr, const std::string& mac);
  void check_connections();
  void check_endpoint(const std::string& endpoint);
  bool is_blocklisted_ip(std::string_view ip_str) const { return feeds_.is_blocklisted_ip(ip_str); }
  void periodic_cleanup();
  void add_finding(NetworkFinding finding);
  double now() const { return clock_(); }

  common::logging::Logger& log_;
  std::function<double()> clock_;
  std::chrono::milliseconds command_timeout_;
  std::filesystem::path proc_root_;
  ThreatFeeds feeds_;

  // Scanning thread only.
  std::unordered_map<std::string, DeviceRecord> known_devices_;
  std::unordered_set<std::string> known_connections_;
  double last_connection_cleanup_ = 0;  // set at construction
  bool socket_table_noted_ = false;

  std::mutex findings_lock_;
  std::vector<NetworkFinding> findings_;  // guarded by findings_lock_

  std::atomic<std::size_t> device_count_{0};
  std::atomic<std::uint64_t> findings_sent_total_{0};
};

}  // namespace agent::network
