/*
 * Implements the text rules the feed loader applies: repairing invalid UTF-8, recognising ASCII
 * and Unicode white space at either end of a string, splitting off tokens, parsing IPv4 and IPv6
 * addresses and networks, and taking the entry each kind of feed line contributes. utf8_sequence
 * is the shared core. decode_utf8 uses it to find and replace bad bytes, the white-space tests use
 * it to read one code point, and nrd_feed_name uses it to lower-case names code point by code
 * point. The text-returning functions give views into their input or into a caller-supplied
 * storage string, so a result lives only as long as that.
 */
#include "agent/network/feed_text.h"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <cstring>

namespace agent::network {
namespace {

// Indexed by an unsigned byte and built at compile time, so the ASCII blank test is a single table
// load.
constexpr std::array<bool, 256> make_ascii_blanks() {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = true;
  for (int c = 0x1c; c <= 0x1f; ++c) table[c] = true;
  return table;
}
constexpr auto kAsciiBlank = make_ascii_blanks();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a valid UTF-8 sequence at `p` (1 to 4), or 0 when the bytes there are no valid
// sequence; `bad` is then the length of its maximal invalid part (at least 1).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  unsigned char c = p[0];
  std::size_t need;
  // Only the second byte has a narrowed range: E0 needs A0-BF (no overlong three-byte forms), ED
  // needs 80-9F (no surrogates), F0 needs 90-BF (no overlong four-byte forms), and F4 needs 80-8F
  // (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    unsigned char b = p[i];
    unsigned char low = i == 1 ? lo : 0x80, high = i == 1 ? hi : 0xbf;
    if (b < low || b > high) break;
  }
  // The loop stops at the first byte out of range or at the end of the input, leaving `i` as the
  // length of the valid prefix. E2 82 at the end of the text gives bad = 2, so both bytes become a
  // single U+FFFD. E0 80 gives bad = 1, and the 80 is then examined as a sequence of its own.
  if (i == need + 1) return need + 1;
  bad = i;
  return 0;
}

// Decodes the code point of a valid sequence of `len` bytes.
char32_t code_point(const unsigned char* p, std::size_t len) {
  // Relies on `len` and the bytes having been checked by utf8_sequence. The masks drop the length
  // marker bits of the lead byte and the 10 prefix of each continuation byte.
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1fu) << 6) | (p[1] & 0x3fu);
    case 3:
      return ((p[0] & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) |
             (p[3] & 0x3fu);
  }
}

// The inverse of code_point for values up to U+10FFFF. It is needed after lower-casing, because a
// changed code point can change its encoded length.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The non-ASCII members of the white-space set; the ASCII ones are in kAsciiBlank.
bool is_unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Four groups of one to three digits joined by "."; the group values when `values` is given.
bool dotted_quad_shape(std::string_view s, unsigned* values = nullptr) {
  std::size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    // At most three digits per group are consumed. A fourth digit then fails the check below
    // instead of starting the next group, so "1234.1.1.1" is rejected.
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    if (i == start) return false;
    if (i < s.size() && is_digit(s[i])) return false;  // a fourth digit
    if (values) values[group] = value;
  }
  return i == s.size();
}

locale_t utf8_locale() {
  // Created once, on the first call, under C++'s thread-safe initialisation of function statics.
  // newlocale returns (locale_t)0 when C.UTF-8 is unavailable, and callers then leave non-ASCII
  // characters as they are.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// The IPv4 netmask or host mask as a prefix length, or -1.
int prefix_from_mask(std::uint32_t mask) {
  auto contiguous = [](std::uint32_t m) -> int {
    int zeros = m == 0 ? 32 : __builtin_ctz(m);
    int prefix = 32 - zeros;
    std::uint64_t ones = prefix == 0 ? 0 : ((1ull << prefix) - 1);
    return (static_cast<std::uint64_t>(zeros == 32 ? 0 : m >> zeros) == ones) ? prefix : -1;
  };
  int p = contiguous(mask);
  return p >= 0 ? p : contiguous(~mask);
}

std::optional<int> prefix_length(std::string_view s, int max) {
  // More than six digits is rejected before the loop, so `value` cannot overflow an int; "0" is a
  // valid length.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string_view decode_utf8(std::string_view bytes, std::string& storage) {
  auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = begin + bytes.size();
  const unsigned char* p = begin;
  // Fast path: runs of ASCII eight bytes at a time, valid sequences one by one.
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // No byte has its top bit set, so these eight bytes are ASCII and all valid. memcpy avoids
      // an unaligned load.
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(p, end, bad);
    // The scan stops at the first invalid sequence; every byte before `p` is known to be valid and
    // is copied as it stands below.
    if (len == 0) break;
    p += len;
  }
  // When every byte is valid, the caller's own view comes back and `storage` is left untouched.
  if (p == end) return bytes;

  storage.clear();
  // A replacement can turn one byte into three, so the extra 16 is only a first allowance, and the
  // string grows past it as needed.
  storage.reserve(bytes.size() + 16);
  storage.append(bytes.data(), static_cast<std::size_t>(p - begin));
  while (p < end) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(p, end, bad);
    if (len == 0) {
      // The UTF-8 bytes of U+FFFD stand in for the `bad` bytes. Skipping exactly `bad` resumes at
      // the first byte that did not fit the sequence.
      storage += "\xef\xbf\xbd";
      p += bad;
    } else {
      storage.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return storage;
}

std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text[0]);
  // ASCII bytes are answered from the table without decoding.
  if (c < 0x80) return kAsciiBlank[c] ? 1 : 0;
  std::size_t bad = 0;
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = utf8_sequence(p, p + text.size(), bad);
  // An invalid sequence is never white space. A length of 1 cannot occur here, because the first
  // byte is at least 0x80.
  if (len < 2) return 0;
  return is_unicode_space(code_point(p, len)) ? len : 0;
}

std::size_t white_space_before_end(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text.back());
  if (c < 0x80) return kAsciiBlank[c] ? 1 : 0;
  // Step back over continuation bytes to the start of the last character.
  std::size_t start = text.size() - 1;
  // A UTF-8 character is at most four bytes, so at most three continuation bytes are stepped over.
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
    --start;
  }
  std::size_t len = white_space_at(text.substr(start));
  // The character found must end exactly at the end of `text`; trailing bytes that are truncated
  // or invalid count as no white space. For "ab\xc2\xa0", the walk steps back to the C2, reads the
  // two-byte U+00A0, and returns 2.
  return len == text.size() - start ? len : 0;
}

// Strips whole white-space characters from both ends; text that is all white space becomes empty
// in the first loop.
std::string_view trim_white_space_slow(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view first_token(std::string_view text, std::string_view* rest) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kAsciiBlank[c]) break;
      ++i;
      continue;
    }
    // Only the first byte of a multi-byte character can begin white space, and white_space_at
    // returns 0 on continuation bytes. Advancing one byte at a time therefore never splits a space
    // character.
    if (white_space_at(text.substr(i))) break;
    ++i;
  }
  // `rest` starts at the delimiter itself, so it keeps its leading white space.
  if (rest) *rest = text.substr(i);
  return text.substr(0, i);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.size() < 7 || text.size() > 15) return std::nullopt;
  unsigned values[4];
  if (!dotted_quad_shape(text, values)) return std::nullopt;
  std::size_t pos = 0;
  std::uint32_t address = 0;
  for (unsigned value : values) {
    // A group with a leading zero ("01") is not an address.
    if (text[pos] == '0' && pos + 1 < text.size() && is_digit(text[pos + 1])) return std::nullopt;
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    // `pos` moves past the next '.'. After the last group the search fails and `pos` becomes the
    // text size, so a lone "0" group is checked against the end rather than a digit.
    pos = text.find('.', pos);
    pos = pos == std::string_view::npos ? text.size() : pos + 1;
  }
  return address;
}

std::string format_ipv4(std::uint32_t a) {
  char buffer[16];
  // The buffer fits the longest form, 15 characters plus the terminator, so snprintf never
  // truncates and `n` is the full length.
  int n = std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255,
                        (a >> 8) & 255, a & 255);
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    std::string_view scope = text.substr(percent + 1);
    // Only one '%' followed by a non-empty scope is accepted; the scope text is dropped without
    // being checked.
    if (scope.empty() || scope.find('%') != std::string_view::npos) return std::nullopt;
    text = text.substr(0, percent);
  }
  // 45 characters is the longest textual IPv6 address. The copy into a 46-byte buffer adds the
  // terminator inet_pton needs, which a string_view does not have.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  std::string_view address = text, mask;
  bool has_mask = false;
  // Text after a second '/' makes the whole network invalid.
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    mask = text.substr(slash + 1);
    if (mask.find('/') != std::string_view::npos) return std::nullopt;
    has_mask = true;
  }
  IpNetwork net;
  if (auto v4 = parse_ipv4(address)) {
    int prefix = 32;
    if (has_mask) {
      if (auto p = prefix_length(mask, 32)) {
        prefix = *p;
      } else if (auto m = parse_ipv4(mask)) {
        prefix = prefix_from_mask(*m);
        if (prefix < 0) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    std::uint32_t bits = prefix == 0 ? 0 : (*v4 & (~0u << (32 - prefix)));
    net.address[0] = static_cast<std::uint8_t>(bits >> 24);
    net.address[1] = static_cast<std::uint8_t>(bits >> 16);
    net.address[2] = static_cast<std::uint8_t>(bits >> 8);
    net.address[3] = static_cast<std::uint8_t>(bits);
    net.prefix = prefix;
    return net;
  }
  auto v6 = parse_ipv6(address);
  if (!v6) return std::nullopt;
  int prefix = 128;
  if (has_mask) {
    // IPv6 accepts only a decimal prefix of at most 128; there is no mask form.
    auto p = prefix_length(mask, 128);
    if (!p) return std::nullopt;
    prefix = *p;
  }
  net.v6 = true;
  net.prefix = prefix;
  net.address = *v6;
  // Clears every bit from `prefix` on, counting from the most significant bit of each byte; for
  // /64 the last eight bytes become zero.
  for (int bit = prefix; bit < 128; ++bit) {
    net.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return net;
}

std::optional<IpFeedEntry> parse_ip_feed_line(std::string_view line) {
  // The token is the line up to its first tab or white space (lines are trimmed, so it starts
  // at once). It is read as a dotted quad directly; it has the shape when the quad ends where
  // the token ends.
  const char* p = line.data();
  const char* stop = p + line.size();
  std::uint32_t address = 0;
  bool canonical = true;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (p >= stop || *p != '.') return std::nullopt;
      ++p;
    }
    const char* start = p;
    unsigned value = 0;
    // Up to three digits are read per group. An empty group, or a fourth digit right after three,
    // rejects the line.
    while (p < stop && is_digit(*p) && p - start < 3) {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (p == start || (p < stop && is_digit(*p))) return std::nullopt;
    if (value > 255 || (*start == '0' && p - start > 1)) canonical = false;
    // Masking keeps an out-of-range group from carrying into the next one; the assembled value is
    // used only when the token is canonical.
    address = (address << 8) | (value & 0xff);
  }
  if (p < stop) {
    auto c = static_cast<unsigned char>(*p);
    bool delimiter =
        c < 0x80 ? (c == '\t' || kAsciiBlank[c])
                 : white_space_at(std::string_view(p, static_cast<std::size_t>(stop - p))) > 0;
    if (!delimiter) return std::nullopt;
  }
  // The entry's text is a view of the line from its start up to the delimiter.
  IpFeedEntry entry{std::string_view(line.data(), static_cast<std::size_t>(p - line.data())),
                    std::nullopt};
  if (canonical) entry.canonical = address;
  return entry;
}

std::optional<IpNetwork> cidr_feed_network(std::string_view line) {
  std::string_view text = line.substr(0, line.find(';'));
  text = trim_white_space(text.substr(0, text.find('\t')));
  return parse_network(text);
}

bool cidr_feed_counts(std::string_view line) {
  // The count depends only on the presence of '/', not on whether the network parses.
  return line.substr(0, line.find(';')).find('/') != std::string_view::npos;
}

std::optional<std::string_view> domain_feed_entry(std::string_view line) {
  // Both prefixes end in a space, so a hosts-style line must have exactly that address followed by
  // a space.
  constexpr std::string_view kAny = "0.0.0.0 ", kLoopback = "127.0.0.1 ";
  std::string_view rest;
  if (line.substr(0, kAny.size()) == kAny) {
    rest = line.substr(kAny.size());
  } else if (line.substr(0, kLoopback.size()) == kLoopback) {
    rest = line.substr(kLoopback.size());
  } else {
    return line;
  }
  std::string_view name = first_token(rest);
  // An empty token means only white space followed the prefix.
  if (name.empty() || name == "localhost") return std::nullopt;
  return name;
}

std::optional<std::string_view> nrd_feed_name(std::string_view line, std::string& storage) {
  // NRD lines do not pass through the retained-line filter, so trimming and the '#' test happen
  // here.
  line = trim_white_space(line);
  if (line.empty()) return std::nullopt;
  bool ascii = true;
  bool upper = false;
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  // Lower-case ASCII needs no copy and comes back as a view of the trimmed line.
  if (ascii && !upper) {
    if (line.front() == '#') return std::nullopt;
    return line;
  }
  storage.clear();
  if (ascii) {
    storage.assign(line);
    for (char& c : storage) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    auto* p = reinterpret_cast<const unsigned char*>(line.data());
    auto* end = p + line.size();
    // Names are lower-cased one code point at a time with towlower_l in the UTF-8 locale. When
    // that locale could not be created, non-ASCII code points are kept unchanged.
    locale_t loc = utf8_locale();
    while (p < end) {
      std::size_t bad = 0;
      std::size_t len = utf8_sequence(p, end, bad);
      if (len == 0) {  // not reached for decoded text; kept as it is
        storage.append(reinterpret_cast<const char*>(p), bad);
        p += bad;
        continue;
      }
      char32_t cp = code_point(p, len);
      if (cp >= 'A' && cp <= 'Z') {
        cp += 'a' - 'A';
      } else if (cp >= 0x80 && loc) {
        cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
      }
      append_utf8(storage, cp);
      p += len;
    }
  }
  // `storage` cannot be empty here: the trimmed line was not empty, and every input byte produces
  // output.
  if (storage.front() == '#') return std::nullopt;
  return std::string_view(storage);
}

}  // namespace agent::network
