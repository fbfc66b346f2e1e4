/*
 * Runs one network scan cycle: `scan` collects devices from the neighbour table, checks each
 * established connection against the feed blocklists and the suspicious ports, runs the hourly
 * clean-up, and then takes the pending findings under `findings_lock_`. Devices are keyed by MAC
 * address in `known_devices_`. Connection keys of the form "ip:<host>" and "port:<host><rest of
 * endpoint>" in `known_connections_` stop a connection from being reported again until the
 * clean-up clears them. The constructor resolves the clock before building `feeds_`, so the
 * scanner and its feeds share one time source. An exception from a command or a parser is logged
 * at DEBUG and ends only that step.
 */
#include "agent/network/scanner.h"

#include <unistd.h>

#include <algorithm>

#include "agent/network/command_output.h"
#include "common/environment.h"
#include "platform/established_connections.h"
#include "platform/host_command.h"
#include "platform/socket_table.h"

namespace agent::network {
namespace {

namespace fs = std::filesystem;

// Seconds since the Unix epoch as a double; this is the clock used when the options give none.
double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Also true for empty text, so an `ip neigh` that prints nothing counts as no data.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Whether PATH holds an executable of that name, as the command runner would find it.
bool installed(const std::string& program) {
  auto path = common::env::get("PATH");
  // When PATH is unset, the search falls back to "/usr/bin:/bin".
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/usr/bin:/bin");
  std::size_t pos = 0;
  // Using `<=` lets a trailing colon yield one last empty entry, and an empty entry means the
  // current directory. For example, "/bin::" checks "/bin", ".", ".".
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(pos, end - pos));
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    std::error_code ec;
    // The candidate must be a regular file and executable by this process; a stat error just
    // counts as not found.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

bool suspicious(long long port) {
  return std::find(std::begin(SUSPICIOUS_PORTS), std::end(SUSPICIOUS_PORTS), port) !=
         std::end(SUSPICIOUS_PORTS);
}

// An empty clock is replaced by the system clock.
ThreatFeeds::Clock clock_or_system(const std::function<double()>& clock) {
  return clock ? clock : ThreatFeeds::Clock(system_now);
}

// This runs in the member initializer list, so the data directory exists before ThreatFeeds
// creates the feed directory. `create_directories` throws on failure, which fails the
// construction.
fs::path prepared_feed_dir(const NetworkScanner::Options& options) {
  fs::create_directories(options.data_dir ? *options.data_dir : DATA_DIR());
  return options.feed_dir ? *options.feed_dir : FEED_DIR();
}

}  // namespace

nlohmann::ordered_json to_json(const NetworkFinding& finding) {
  nlohmann::ordered_json observables = nlohmann::ordered_json::array();
  for (const auto& o : finding.observables) {
    nlohmann::ordered_json item;
    item["name"] = o.name;
    if (o.type_id) item["type_id"] = *o.type_id;
    item["value"] = o.value;
    observables.push_back(std::move(item));
  }
  nlohmann::ordered_json json;
  json["type_name"] = finding.type_name;
  json["severity_id"] = finding.severity_id;
  json["message"] = finding.message;
  json["category"] = finding.category;
  json["observables"] = std::move(observables);
  return json;
}

// `feeds_` is declared after `log_` and `clock_`, so both are initialised when it is built with
// them.
NetworkScanner::NetworkScanner(const AgentConfig& /*config*/, Options options)
    : log_(common::logging::get_logger("halvex.network")),
      clock_(clock_or_system(options.clock)),
      command_timeout_(options.command_timeout),
      proc_root_(options.proc_root),
      feeds_(options.sources ? std::move(*options.sources) : feed_sources_from_environment(log_),
             prepared_feed_dir(options), clock_, &log_) {
  // The hour of the connection keys starts now: a clean-up in the first cycle would forget the
  // keys that cycle just added and report every open connection again in the second.
  last_connection_cleanup_ = now();
}

// The lock is held only for the swap, which leaves `findings_` empty for the next cycle.
std::vector<NetworkFinding> NetworkScanner::scan() {
  scan_devices();
  check_connections();
  periodic_cleanup();
  std::vector<NetworkFinding> handed;
  {
    std::lock_guard lock(findings_lock_);
    handed.swap(findings_);
  }
  // Counts only findings actually handed to the caller.
  findings_sent_total_.fetch_add(handed.size(), std::memory_order_relaxed);
  return handed;
}

BlocklistStats NetworkScanner::blocklist_stats() const {
  auto counts = feeds_.counts();
  BlocklistStats stats;
  stats.ip_count = counts.ip_count;
  stats.cidr_count = counts.cidr_count;
  stats.domain_count = counts.domain_count;
  stats.nrd_count = counts.nrd_count;
  stats.device_count = device_count_.load(std::memory_order_relaxed);
  stats.findings_sent = findings_sent_total_.load(std::memory_order_relaxed);
  return stats;
}

void NetworkScanner::add_finding(NetworkFinding finding) {
  std::lock_guard lock(findings_lock_);
  findings_.push_back(std::move(finding));
}

void NetworkScanner::scan_devices() {
  try {
    // `ip neigh` is used only when it exits with status 0 and prints something. Otherwise `arp -a`
    // is tried, and its exit status is not checked.
    auto neigh = platform::run_command({"ip", "neigh"}, command_timeout_);
    if (neigh && neigh->exit_status == 0 && !blank(neigh->output)) {
      for (const auto& entry : parse_ip_neigh(neigh->output)) process_device(entry.ip, entry.mac);
      return;
    }
    auto arp = platform::run_command({"arp", "-a"}, command_timeout_);
    if (!arp) return;
    for (const auto& entry : parse_arp_a(arp->output)) process_device(entry.ip, entry.mac);
  } catch (const std::exception& e) {
    log_.debug("ARP scan error: %s", e.what());
  }
}

// A known MAC with a new IP only updates the record. Only a MAC's first sighting produces a LOW
// finding, and it leaves `last_seen` unset until the next sighting.
void NetworkScanner::process_device(const std::string& ip_addr, const std::string& mac) {
  const double t = now();
  auto it = known_devices_.find(mac);
  if (it != known_devices_.end()) {
    it->second.ip = ip_addr;
    it->second.last_seen = t;
    return;
  }
  known_devices_.emplace(mac, DeviceRecord{ip_addr, mac, t, std::nullopt});
  device_count_.store(known_devices_.size(), std::memory_order_relaxed);
  add_finding({"New Device Discovered",
               2,
               "New device on network: " + mac + " (" + ip_addr + ")",
               "network_activity",
               {{"mac", std::nullopt, mac}, {"ip", std::nullopt, ip_addr}}});
}

void NetworkScanner::check_connections() {
  try {
    std::vector<std::string> endpoints;
    // Whether netstat is installed is checked again on every cycle, so installing or removing it
    // takes effect without a restart.
    if (installed("netstat")) {
      auto netstat = platform::run_command({"netstat", "-an"}, command_timeout_);
      if (!netstat) return;
      endpoints = parse_netstat_an(netstat->output);
    } else {
      if (!socket_table_noted_) {
        socket_table_noted_ = true;
        log_.info("netstat is not installed; checking connections from the system socket table");
      }
      auto table = platform::established_remote_endpoints(proc_root_);
      if (!table) return;
      endpoints = std::move(*table);
    }
    for (const auto& endpoint : endpoints) check_endpoint(endpoint);
  } catch (const std::exception& e) {
    log_.debug("Connection check error: %s", e.what());
  }
}

void NetworkScanner::check_endpoint(const std::string& endpoint) {
  auto split = split_endpoint(endpoint);
  if (!split) return;
  // The finding shows the address as netstat printed it; the lookups and the keys use the host
  // it reaches, so a dual-stack program's connection ("::ffff:192.0.2.7") is judged by the
  // IPv4 address it carries and counts as the same connection.
  const std::string& address = split->address;
  const auto carried = platform::mapped_ipv4(address);
  const std::string& host = carried ? *carried : address;
  if (!address.empty() && (is_blocklisted_ip(host) || (carried && is_blocklisted_ip(address)))) {
    std::string key = "ip:" + host;
    if (known_connections_.insert(key).second) {
      add_finding({"Connection to Blocklisted IP",
                   4,
                   "Active connection to known-bad IP: " + address,
                   "security_finding",
                   {{"dest_ip", 2, address}}});
      log_.warning("THREAT: Connection to blocklisted IP %s", address.c_str());
    }
  }
  if (suspicious(split->port)) {
    std::string key = "port:" + host + endpoint.substr(address.size());
    if (known_connections_.insert(key).second) {
      add_finding({"Suspicious Port Connection",
                   4,
                   "Connection to suspicious port: " + endpoint,
                   "network_activity",
                   {{"dest", 2, endpoint}}});
      log_.warning("Suspicious port: %s", endpoint.c_str());
    }
  }
}

void NetworkScanner::periodic_cleanup() {
  const double t = now();
  // A gap of exactly 3600 s does not trigger a clean-up; it must be strictly greater.
  if (t - last_connection_cleanup_ <= 3600) return;
  known_connections_.clear();
  last_connection_cleanup_ = t;
  std::size_t evicted = 0;
  for (auto it = known_devices_.begin(); it != known_devices_.end();) {
    // A device seen only once is aged from its first sighting. It is evicted once more than 86400
    // s have passed, and only during an hourly clean-up.
    double latest = it->second.last_seen ? *it->second.last_seen : it->second.first_seen;
    if (t - latest > 86400) {
      it = known_devices_.erase(it);
      ++evicted;
    } else {
      ++it;
    }
  }
  device_count_.store(known_devices_.size(), std::memory_order_relaxed);
  if (evicted > 0) log_.info("Evicted %zu stale devices from cache", evicted);
}

}  // namespace agent::network
