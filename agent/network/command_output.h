// Pure parsers of the host commands the network scan reads: `ip neigh`, `arp -a` and
// `netstat -an`. Lines of any other shape are skipped; nothing here fails.
//
// Fields are separated by white space (ASCII blanks); lines end at LF, CR LF or CR.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::network {

struct Neighbour {
  std::string ip;   // as the command printed it
  std::string mac;  // lower-cased
};

// `ip neigh`: lines of at least 5 fields with a field "lladdr"; the address is the first field,
// the MAC the field after the first "lladdr" (a line ending in "lladdr" gives nothing).
std::vector<Neighbour> parse_ip_neigh(std::string_view output);

// `arp -a`: lines that begin "<name> (<a>.<b>.<c>.<d>) at <hex digits and colons>", letters in
// any case; the MAC as printed apart from lower-casing (a one-digit group stays one digit).
std::vector<Neighbour> parse_arp_a(std::string_view output);

// `netstat -an`: the remote endpoint (fifth field) of every line that contains "ESTABLISHED"
// and has at least 5 fields, in output order.
std::vector<std::string> parse_netstat_an(std::string_view output);

struct Endpoint {
  std::string address;
  long long port = -1;  // -1 for a number too long to be a port
};

// "address:port" (split at the last ":"), else "address.port" (split at the last "."); an
// IPv4-mapped address in the address.port form ("::ffff:192.0.2.7.4444") is split at its last
// "." too. nullopt when neither separator occurs or the port is not a decimal integer (so other
// IPv6 addresses in the address.port form give nothing).
std::optional<Endpoint> split_endpoint(std::string_view endpoint);

}  // namespace agent::network
