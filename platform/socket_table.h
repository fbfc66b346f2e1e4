// The system-wide table of IPv4 and IPv6 TCP and UDP sockets.
//
// On Linux the table comes from the kernel's socket-diagnostics netlink interface: one dump of
// every TCP socket of both families (the kernel walks its TCP tables once for it) and one per
// family for UDP, or one dump per family and protocol where the combined one is not offered; with /proc/net/{tcp,tcp6,udp,udp6} as the fallback where a dump is not
// available. The owners of the sockets are found by the process table (process_table.h), which
// walks every process's descriptors once and joins them to this table by socket inode.
//
// Threads: a SocketTable is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Family : std::uint8_t { IPV4, IPV6 };
enum class Transport : std::uint8_t { TCP, UDP };

struct SocketAddress {
  std::string ip;  // as inet_ntop writes it: "127.0.0.1", "::1", "::ffff:10.0.0.1"
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

struct Socket {
  Family family = Family::IPV4;
  Transport transport = Transport::TCP;
  // "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
  // "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"; always "NONE" for UDP. Points to static text.
  std::string_view status;
  // An address is present when its port is not 0 (an unbound or unconnected side has none).
  std::optional<SocketAddress> local;
  std::optional<SocketAddress> remote;
  std::uint64_t inode = 0;  // 0 for sockets no descriptor holds (TIME_WAIT, say)
  int pid = 0;              // the owning process where this user may see it, else 0
};

// The IPv4 address that an IPv4-mapped IPv6 address carries, in dotted form: "192.0.2.7" for
// "::ffff:192.0.2.7" (or any other spelling of it with the IPv4 part dotted, as every socket
// table and netstat prints it); nullopt for any other text, IPv4-compatible and translated
// addresses included. A lookup by address uses it so that a dual-stack program's connection is
// judged by the IPv4 host it reaches, while reports keep the address as the table gave it.
// Pure; safe from any thread.
std::optional<std::string> mapped_ipv4(std::string_view ip);

class SocketTable {
 public:
  struct Options {
    // The proc file system; the fallback files are `proc_root`/net/tcp and so on.
    std::filesystem::path proc_root = "/proc";
    // Use the netlink dump first. Tests that feed a fixture /proc tree turn it off.
    bool use_netlink = true;
  };

  SocketTable() : SocketTable(Options{}) {}
  explicit SocketTable(Options options);

  // The whole table, owners 0. nullopt when the system refuses access to it. A fallback file
  // that does not exist (no IPv6, say) contributes nothing; any other read failure throws
  // std::system_error.
  std::optional<std::vector<Socket>> read();

  // Whether the last read came from netlink for all four kinds (for diagnostics and benchmarks).
  bool last_read_used_netlink() const { return last_netlink_; }

 private:
  Options options_;
  bool netlink_broken_[4] = {false, false, false, false};
  bool combined_tcp_broken_ = false;
  bool last_netlink_ = false;
  std::size_t last_size_ = 0;     // sockets of the last read
  std::size_t last_v6_size_ = 0;  // IPv6 TCP sockets of the last combined dump
};

}  // namespace platform
