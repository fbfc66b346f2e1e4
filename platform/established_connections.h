// The remote ends of the machine's established connections, read from the system socket table:
// the stand-in for `netstat -an` where that command is not installed.
//
// Each endpoint is written "address:port" as netstat writes it: the address as inet_ntop prints
// it ("192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7"), then ":" and the decimal port. Connected
// UDP sockets count, as netstat lists them as ESTABLISHED too.
//
// Threads: safe from any thread; reads files only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// nullopt when the table cannot be read at all on this system.
std::optional<std::vector<std::string>> established_remote_endpoints(
    const std::filesystem::path& proc_root = "/proc");

// The established remote endpoints of one /proc/net/{tcp,udp}{,6} text (pure; lines of another
// shape are skipped).
std::vector<std::string> parse_proc_net_established(std::string_view text, bool ipv6);

}  // namespace platform
