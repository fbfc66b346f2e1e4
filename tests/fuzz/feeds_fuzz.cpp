// Feed bodies and the output of ip, arp and netstat come from outside the machine or from
// programs the agent does not control; any bytes must load and parse without a fault, and what
// comes out must keep the rules the scan relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/network/blocklists.h"
#include "agent/network/command_output.h"
#include "agent/network/feed_text.h"
#include "platform/established_connections.h"
#include "platform/socket_table.h"
#include "tests/fuzz/fuzz_check.h"

using fuzz::check;

using namespace agent::network;

namespace {

// Only ASCII 'A' to 'Z' count, so bytes outside ASCII never fail a lowercase check.
bool has_upper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string storage;
  // decode_utf8 may fill `storage` and return a view into it; decoding that result again must give
  // back the same view, which the check takes as proof that it is valid UTF-8.
  std::string_view text = decode_utf8(bytes, storage);
  std::string again;
  check(decode_utf8(text, again).data() == text.data());  // the result is valid UTF-8

  IpBlocklist ips;
  DomainBlocklist domains;
  NetworkIndex::Builder networks;
  {
    // Entries added through a batch are checked only after flush; the block ends both batches
    // before the lookups below.
    IpBlocklist::Batch ip_batch(ips);
    DomainBlocklist::Batch domain_batch(domains);
    // Every retained line must be non-empty, free of CR and LF, and have no white space at either
    // end.
    for_each_retained_line(text, [&](std::string_view line) {
      check(!line.empty() && line.find_first_of("\r\n") == std::string_view::npos);
      check(white_space_at(line) == 0 && white_space_before_end(line) == 0);
      if (auto ip = ip_feed_entry(line)) {
        if (auto canonical = parse_ipv4(*ip)) check(format_ipv4(*canonical) == *ip);
        ip_batch.add(*ip);
      }
      if (auto network = cidr_feed_network(line)) {
        // The loop runs to bit 127 for IPv4 too, so every address bit past the prefix must be
        // clear, for example bits 24 to 127 for a /24 IPv4 network.
        const int bits = network->v6 ? 128 : 32;
        check(network->prefix >= 0 && network->prefix <= bits);
        for (int bit = network->prefix; bit < 128; ++bit) {
          check(!(network->address[bit / 8] & (0x80u >> (bit % 8))));
        }
        networks.add(*network);
      }
      // A domain entry must be a non-empty piece of the line it came from.
      if (auto entry = domain_feed_entry(line)) {
        check(!entry->empty() && line.find(*entry) != std::string_view::npos);
        domain_batch.add(*entry);
      }
    });
    ip_batch.flush();
    domain_batch.flush();
  }
  // Second pass: every entry added through a batch must now be found.
  for_each_retained_line(text, [&](std::string_view line) {
    if (auto ip = ip_feed_entry(line)) check(ips.contains(*ip));
    if (auto entry = domain_feed_entry(line)) check(domains.contains(*entry));
  });
  auto index = networks.build();
  // Only the whole trimmed text is tried as an address, and the answer is discarded: the lookup
  // just must not fault.
  if (auto v4 = parse_ipv4(trim_white_space(text))) index->contains(*v4);

  std::string lowered;
  for_each_line(text, [&](std::string_view line) {
    // `lowered` is scratch space the name may point into; a name is non-empty, never starts with
    // '#', and holds no uppercase letter.
    if (auto name = nrd_feed_name(line, lowered)) {
      check(!name->empty() && name->front() != '#' && !has_upper(*name));
    }
  });

  // The neighbour and netstat parsers get the raw bytes, not the decoded text.
  for (const auto& n : parse_ip_neigh(bytes)) check(!n.mac.empty() && !has_upper(n.mac));
  for (const auto& n : parse_arp_a(bytes)) {
    check(!n.mac.empty() && !has_upper(n.mac) && n.ip.find('.') != std::string::npos);
  }
  for (const auto& endpoint : parse_netstat_an(bytes)) {
    check(!endpoint.empty() && endpoint.find_first_of(" \t\r\n") == std::string::npos);
    if (auto split = split_endpoint(endpoint)) {
      // The address must be a strict prefix of the endpoint, leaving the rest for the port.
      check(endpoint.rfind(split->address, 0) == 0 && split->address.size() < endpoint.size());
      // The IPv4 host a mapped address carries is a canonical IPv4 address that ends it.
      if (auto carried = platform::mapped_ipv4(split->address)) {
        auto canonical = parse_ipv4(*carried);
        check(canonical && format_ipv4(*canonical) == *carried);
        check(split->address.size() > carried->size() &&
              split->address.compare(split->address.size() - carried->size(), std::string::npos,
                                     *carried) == 0);
      }
    }
  }
  // The same bytes are parsed as both the IPv4 and the IPv6 table, and every endpoint either gives
  // must split with a port from 0 to 65535.
  for (bool v6 : {false, true}) {
    for (const auto& endpoint : platform::parse_proc_net_established(bytes, v6)) {
      auto split = split_endpoint(endpoint);
      check(split && split->port >= 0 && split->port <= 65535);
    }
  }
  return 0;
}
