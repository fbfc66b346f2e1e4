/*
 * Gathers the remote ends of established connections from the tcp, tcp6, udp and udp6 tables under
 * proc_root/net. Each line is split into its first four whitespace-separated fields. When the
 * state field is "01", endpoint decodes the remote field: it reads the hex words with hex_word and
 * formats them with inet_ntop. Malformed lines, the header line among them, are dropped.
 */
#include "platform/established_connections.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

// The state column's value for ESTABLISHED (TCP), which the kernel also shows for connected UDP.
constexpr std::string_view kEstablished = "01";

// Accepts exactly eight hex digits of either case, most significant first: "1F90" padded to
// "00001F90" gives 8080; any other length or character gives false.
bool hex_word(std::string_view text, std::uint32_t& value) {
  if (text.size() != 8) return false;
  value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit word is printed in the
// kernel's byte order, which is this machine's.
std::optional<std::string> endpoint(std::string_view text, bool ipv6) {
  auto colon = text.find(':');
  const std::size_t words = ipv6 ? 4 : 1;
  if (colon != words * 8 || text.size() != colon + 5) return std::nullopt;
  unsigned char bytes[16];
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word;
    if (!hex_word(text.substr(i * 8, 8), word)) return std::nullopt;
    // The word is copied in host byte order, so on a little-endian machine "0100007F" becomes the
    // bytes 7F 00 00 01, printed as 127.0.0.1.
    std::memcpy(bytes + i * 4, &word, 4);
  }
  std::uint32_t port;
  // The four port digits are padded to the eight that hex_word requires.
  if (!hex_word("0000" + std::string(text.substr(colon + 1)), port)) return std::nullopt;
  char address[INET6_ADDRSTRLEN];
  if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, address, sizeof address)) return std::nullopt;
  return std::string(address) + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> parse_proc_net_established(std::string_view text, bool ipv6) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // sl local_address rem_address st ...
    std::string_view fields[4];
    std::size_t n = 0, i = 0;
    while (n < 4 && i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields[n++] = line.substr(start, i - start);
    }
    if (n < 4 || fields[3] != kEstablished) continue;
    if (auto remote = endpoint(fields[2], ipv6)) out.push_back(std::move(*remote));
  }
  return out;
}

std::optional<std::vector<std::string>> established_remote_endpoints(
    const std::filesystem::path& proc_root) {
  struct Table {
    const char* name;
    bool ipv6;
  };
  std::vector<std::string> all;
  bool any = false;
  for (const Table& t :
       {Table{"tcp", false}, Table{"tcp6", true}, Table{"udp", false}, Table{"udp6", true}}) {
    std::ifstream in(proc_root / "net" / t.name, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Set for any file that opened, even one with no established lines, so nullopt means only that
    // none of the four tables could be opened.
    any = true;
    auto found = parse_proc_net_established(text, t.ipv6);
    all.insert(all.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  if (!any) return std::nullopt;
  return all;
}

}  // namespace platform
