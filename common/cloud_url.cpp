/*
 * Decides whether a URL may carry the device token, and joins base URLs with call paths.
 * token_transport runs split_url, which refuses blanks, control bytes and backslashes, needs a
 * "://", drops any user part and checks the host characters and the port. After that, https
 * passes, http passes only when is_loopback_host accepts the host, and any other scheme is
 * invalid. is_loopback_host tries the localhost names first, then IPv6 through parse_ipv6 when the
 * host holds a colon, and otherwise the dotted IPv4 form.
 */
#include "common/cloud_url.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

namespace common::cloud_url {
namespace {

// ASCII case-insensitive comparison; the casts to unsigned char keep tolower defined for bytes
// above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_ipv4_loopback(std::string_view text) {
  int parts = 0;
  int first = -1;
  std::size_t pos = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (pos == text.size()) break;
    if (text[pos] != '.' || parts == 4) return false;
    ++pos;
  }
  return parts == 4 && first == 127;
}

// The groups of an IPv6 address in its hexadecimal forms (no embedded IPv4, no zone).
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  // Reads colon-separated groups of one to four hex digits into out, starting at out[count]. An
  // empty part counts as zero groups; an empty group or a ninth group fails.
  auto parse_groups = [](std::string_view part, std::array<std::uint16_t, 8>& out,
                         std::size_t& count) {
    if (part.empty()) return true;
    std::size_t pos = 0;
    while (true) {
      std::size_t digits = 0;
      unsigned value = 0;
      while (pos < part.size() && std::isxdigit(static_cast<unsigned char>(part[pos]))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(part[pos])));
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++pos;
        if (++digits > 4) return false;
      }
      if (digits == 0 || count == 8) return false;
      out[count++] = static_cast<std::uint16_t>(value);
      if (pos == part.size()) return true;
      if (part[pos] != ':') return false;
      ++pos;
    }
  };

  std::array<std::uint16_t, 8> head{}, tail{};
  std::size_t head_count = 0, tail_count = 0;
  // At most one "::" may appear, and it stands for at least one zero group, so the two sides
  // together may hold at most seven. "::1" gives 0 head and 1 tail group, laid out as seven zeros
  // and then 1.
  const auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, head, head_count) || head_count != 8) return std::nullopt;
    return head;
  }
  if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  if (!parse_groups(text.substr(0, gap), head, head_count) ||
      !parse_groups(text.substr(gap + 2), tail, tail_count) || head_count + tail_count > 7) {
    return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  return groups;
}

struct Authority {
  std::string_view scheme;
  std::string_view host;  // IPv6 hosts keep their brackets
};

std::optional<Authority> split_url(std::string_view url) {
  for (char c : url) {
    // Parsers disagree about backslashes; a URL that holds one is not taken at all.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Authority parts;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    parts.host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  if (parts.host.empty() || parts.host == "[]") return std::nullopt;
  if (parts.host.front() != '[') {
    for (char c : parts.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        return std::nullopt;
      }
    }
  }
  if (port.size() > 5) return std::nullopt;
  long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (!port.empty() && (value < 1 || value > 65535)) return std::nullopt;
  return parts;
}

}  // namespace

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

// "[0:0::1]" loses its brackets, parses to seven zero groups and then 1, and passes; "[::]" fails
// on its last group. Names other than localhost fail in the IPv4 parse.
bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || iequals(host, "localhost.")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) {
    const auto groups = parse_ipv6(host);
    if (!groups) return false;
    for (std::size_t i = 0; i < 7; ++i) {
      if ((*groups)[i] != 0) return false;
    }
    return (*groups)[7] == 1;
  }
  return is_ipv4_loopback(host);
}

TokenTransport token_transport(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return TokenTransport::InvalidUrl;
  if (iequals(parts->scheme, "https")) return TokenTransport::Allowed;
  if (!iequals(parts->scheme, "http")) return TokenTransport::InvalidUrl;
  return is_loopback_host(parts->host) ? TokenTransport::Allowed : TokenTransport::Cleartext;
}

}  // namespace common::cloud_url
