/*
 * Turns the text printed by neighbour-table and connection-listing commands into records, one line
 * at a time through for_each_line. Each parser splits a line into fields on ASCII blanks or, for
 * arp output, walks it character by character. Any line without the expected shape is dropped, so
 * odd input only yields fewer results. split_endpoint then breaks one remote endpoint from the
 * netstat results into an address and a numeric port.
 */
#include "agent/network/command_output.h"

#include "agent/network/feed_text.h"
#include "platform/socket_table.h"

namespace agent::network {
namespace {

// The same ASCII blank set as kAsciiBlank in feed_text.cpp, including the separators 0x1c to 0x1f,
// so fields split alike in both places.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= 0x1c && c <= 0x1f);
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_hex_or_colon(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// Runs of blanks, leading and trailing ones included, never produce empty fields: "  a  b " gives
// {"a", "b"}. The views point into `line` and live only as long as it does.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ASCII-only lower-casing; bytes outside A-Z, non-ASCII ones included, are copied unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Matches the start of an `arp -a` line; fills the address and the MAC text.
bool match_arp_line(std::string_view s, std::string_view& address, std::string_view& mac) {
  std::size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) ++i;
  if (i == 0) return false;  // the name
  std::size_t after = skip_blanks(s, i);
  if (after == i || after >= s.size() || s[after] != '(') return false;
  i = after + 1;
  std::size_t start = i;
  // Each group needs at least one digit; neither its length nor its value is checked, and
  // `address` is all the text between the parentheses.
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    std::size_t digits = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == digits) return false;
  }
  if (i >= s.size() || s[i] != ')') return false;
  address = s.substr(start, i - start);
  ++i;
  after = skip_blanks(s, i);
  // At least one blank must follow ")", and two characters must remain for "at"; the `after + 2`
  // test keeps the s[i + 1] read below in range.
  if (after == i || after + 2 > s.size()) return false;
  i = after;
  if ((s[i] != 'a' && s[i] != 'A') || (s[i + 1] != 't' && s[i + 1] != 'T')) return false;
  i += 2;
  after = skip_blanks(s, i);
  if (after == i) return false;
  i = after;
  start = i;
  while (i < s.size() && is_hex_or_colon(s[i])) ++i;
  if (i == start) return false;
  mac = s.substr(start, i - start);
  return true;
}

// The endpoint split at `cut`; nullopt when the port is not a decimal integer.
std::optional<Endpoint> split_at(std::string_view endpoint, std::size_t cut) {
  std::string_view port = endpoint.substr(cut + 1);
  std::string_view digits = port;
  // One sign is allowed before the digits: "+80" gives port 80, and "-80" passes the digit check
  // but leaves the port at -1.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  Endpoint result;
  result.address = std::string(endpoint.substr(0, cut));
  // Nine digits at most keeps the value well inside long long; "1234567890" gives an Endpoint with
  // its address but port -1.
  if (port.front() != '-' && digits.size() <= 9) {
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    result.port = value;
  }
  return result;
}

}  // namespace

std::vector<Neighbour> parse_ip_neigh(std::string_view output) {
  std::vector<Neighbour> out;
  for_each_line(output, [&](std::string_view line) {
    auto f = fields(line);
    // Lines of fewer than five fields are skipped before the search. Only the first "lladdr" is
    // looked at, and the line is finished there whether or not a field follows it.
    if (f.size() < 5) return;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != "lladdr") continue;
      if (i + 1 < f.size()) out.push_back({std::string(f[0]), lower(f[i + 1])});
      return;
    }
  });
  return out;
}

std::vector<Neighbour> parse_arp_a(std::string_view output) {
  std::vector<Neighbour> out;
  for_each_line(output, [&](std::string_view line) {
    std::string_view address, mac;
    if (match_arp_line(line, address, mac)) out.push_back({std::string(address), lower(mac)});
  });
  return out;
}

std::vector<std::string> parse_netstat_an(std::string_view output) {
  std::vector<std::string> out;
  for_each_line(output, [&](std::string_view line) {
    // The substring test runs before any fields are built, so lines without "ESTABLISHED" cost no
    // allocation; the fifth field is then taken as the remote endpoint.
    if (line.find("ESTABLISHED") == std::string_view::npos) return;
    auto f = fields(line);
    if (f.size() < 5) return;
    out.emplace_back(f[4]);
  });
  return out;
}

std::optional<Endpoint> split_endpoint(std::string_view endpoint) {
  std::size_t cut = endpoint.rfind(':');
  if (cut == std::string_view::npos) cut = endpoint.rfind('.');
  if (cut == std::string_view::npos) return std::nullopt;
  auto split = split_at(endpoint, cut);
  // The split at the last ':' fails when the text after it holds dots, as in
  // "::ffff:192.0.2.7.4444". The retry cuts at the last '.', but only when that dot lies after the
  // colon and platform::mapped_ipv4 accepts the text before it; otherwise the result stays
  // nullopt.
  if (!split && endpoint[cut] == ':') {
    // An IPv4-mapped address in the address.port form: "::ffff:192.0.2.7.4444".
    std::size_t dot = endpoint.rfind('.');
    if (dot != std::string_view::npos && dot > cut &&
        platform::mapped_ipv4(endpoint.substr(0, dot))) {
      split = split_at(endpoint, dot);
    }
  }
  return split;
}

}  // namespace agent::network
