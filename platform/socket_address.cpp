#include <cstddef>

#include "platform/socket_table.h"

namespace platform {
namespace {

bool hex_group(std::string_view text, unsigned& value) {
  if (text.empty() || text.size() > 4) return false;
  value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

// Colon-separated groups; the empty text is no group at all.
bool hex_groups(std::string_view text, std::vector<unsigned>& out) {
  if (text.empty()) return true;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find(':', pos);
    unsigned value;
    if (!hex_group(text.substr(pos, end == std::string_view::npos ? end : end - pos), value)) {
      return false;
    }
    out.push_back(value);
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

// Four decimal octets, each 0 to 255 without leading zeros (as inet_pton reads them).
bool dotted_quad(std::string_view text) {
  int octets = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find('.', pos);
    std::string_view octet =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) {
      return false;
    }
    unsigned value = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++octets;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return octets == 4;
}

}  // namespace

std::optional<std::string> mapped_ipv4(std::string_view ip) {
  const std::size_t cut = ip.rfind(':');
  if (cut == std::string_view::npos || !dotted_quad(ip.substr(cut + 1))) return std::nullopt;
  // The six 16-bit groups before the IPv4 part: 0:0:0:0:0:ffff, where "::" stands for one or
  // more zero groups.
  const std::string_view head = ip.substr(0, cut);
  // A "::" right before the IPv4 part puts zeros where the ffff must be: not a mapped address.
  if (head.empty() || head.back() == ':') return std::nullopt;
  std::vector<unsigned> groups;
  const std::size_t gap = head.find("::");
  if (gap == std::string_view::npos) {
    if (!hex_groups(head, groups) || groups.size() != 6) return std::nullopt;
  } else {
    std::vector<unsigned> after;
    if (head.find("::", gap + 1) != std::string_view::npos ||
        !hex_groups(head.substr(0, gap), groups) || !hex_groups(head.substr(gap + 2), after) ||
        groups.size() + after.size() > 5) {
      return std::nullopt;
    }
    groups.resize(6 - after.size(), 0);
    groups.insert(groups.end(), after.begin(), after.end());
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (groups[i] != 0) return std::nullopt;
  }
  if (groups[5] != 0xffff) return std::nullopt;
  return std::string(ip.substr(cut + 1));
}

}  // namespace platform
