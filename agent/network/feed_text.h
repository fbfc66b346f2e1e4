// The text rules of the threat-intelligence feeds: decoding, which lines are kept, and what each
// kind of feed takes from a line. Pure functions over text, so that they can be tested, fuzzed
// and measured on their own; the downloads and the blocklists live in feeds.h and blocklists.h.
//
// "White space" is what a Unicode text calls white space: the ASCII blanks and controls \t \n \v
// \f \r \x1c-\x1f, and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Lines end at LF, CR LF or CR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace agent::network {

// The bytes as UTF-8 text, each invalid sequence (its maximal invalid part) replaced by U+FFFD.
// Valid input is returned as it is, without a copy; otherwise the text is built in `storage`
// and the result views it.
std::string_view decode_utf8(std::string_view bytes, std::string& storage);

// The number of bytes of the white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text);
// The same for the character that ends `text`.
std::size_t white_space_before_end(std::string_view text);
std::string_view trim_white_space_slow(std::string_view text);
inline std::string_view trim_white_space(std::string_view text) {
  // Printable ASCII at both ends is the common case and never white space.
  if (!text.empty()) {
    auto first = static_cast<unsigned char>(text.front());
    auto last = static_cast<unsigned char>(text.back());
    if (first > ' ' && first < 0x7f && last > ' ' && last < 0x7f) return text;
  }
  return trim_white_space_slow(text);
}
// The first white-space-separated token and the rest after it (the rest not trimmed).
std::string_view first_token(std::string_view text, std::string_view* rest = nullptr);

// Calls fn(line) for every line of the text, without its line end. A text ending in a line end
// has no empty last line.
template <typename F>
void for_each_line(std::string_view text, F&& fn) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Most texts end their lines in LF alone; they are split with memchr.
  const bool any_cr = !text.empty() && std::memchr(p, '\r', text.size()) != nullptr;
  while (p < end) {
    const char* q;
    if (any_cr) {
      q = p;
      while (q < end && *q != '\n' && *q != '\r') ++q;
    } else {
      q = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!q) q = end;
    }
    fn(std::string_view(p, static_cast<std::size_t>(q - p)));
    if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
    p = q + 1;
  }
}

// Calls fn(trimmed line) for every line a feed keeps: not blank once trimmed, and not starting
// with "#" or ";" as it came (before trimming).
template <typename F>
void for_each_retained_line(std::string_view text, F&& fn) {
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && (line.front() == '#' || line.front() == ';')) return;
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) fn(trimmed);
  });
}

// An IPv4 address in the one canonical dotted form: four decimal groups 0-255 without leading
// zeros. Everything the system's address parser accepts as IPv4 is canonical in this sense.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// The dotted form of an address.
std::string format_ipv4(std::uint32_t address);

// An IPv6 address (with an optional "%scope", which is ignored) as 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

struct IpNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network address; IPv4 in the first 4 bytes
  int prefix = 0;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// A network in the lenient form: host bits below the prefix are cleared, a bare address is a
// single-address network, and an IPv4 prefix may also be written as a netmask or a host mask.
std::optional<IpNetwork> parse_network(std::string_view text);

// IP feeds: the token taken from a retained line (the first white-space-separated token of the
// text before the first tab) when it is four groups of one to three decimal digits joined by "."
// (no range check); nullopt otherwise. `canonical` is set when the token is also an address in
// canonical form (see parse_ipv4).
struct IpFeedEntry {
  std::string_view text;
  std::optional<std::uint32_t> canonical;
};
std::optional<IpFeedEntry> parse_ip_feed_line(std::string_view line);
inline std::optional<std::string_view> ip_feed_entry(std::string_view line) {
  auto entry = parse_ip_feed_line(line);
  if (!entry) return std::nullopt;
  return entry->text;
}

// CIDR feeds: the network of a retained line (text before the first ";", then before the first
// tab, trimmed), and whether the line counts as a block in the log (its text before ";" holds a
// "/").
std::optional<IpNetwork> cidr_feed_network(std::string_view line);
bool cidr_feed_counts(std::string_view line);

// Domain feeds: the entry a retained line adds. A hosts-file line ("0.0.0.0 " or "127.0.0.1 "
// first) adds its second token unless that is "localhost"; any other line adds itself whole.
std::optional<std::string_view> domain_feed_entry(std::string_view line);

// The NRD list: the name a line adds, trimmed and lower-cased (in `storage`); nullopt for a blank
// line or one that starts with "#" once trimmed.
std::optional<std::string_view> nrd_feed_name(std::string_view line, std::string& storage);

}  // namespace agent::network
