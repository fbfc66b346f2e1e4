#include "endpoint/monitor/line_diff.h"

#include <unordered_map>

namespace endpoint::monitor {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

LineDiff diff_lines(std::string_view before, std::string_view after) {
  const auto old_lines = split_lines(before);
  const auto new_lines = split_lines(after);
  // Copies of each line in the old text not yet matched by a copy in the new one.
  std::unordered_map<std::string_view, long> unmatched;
  for (auto line : old_lines) ++unmatched[line];
  LineDiff diff;
  for (auto line : new_lines) {
    auto found = unmatched.find(line);
    if (found != unmatched.end() && found->second > 0) {
      --found->second;
    } else {
      diff.added.emplace_back(line);
    }
  }
  // What is left unmatched was removed; taken in the old text's order.
  for (auto line : old_lines) {
    auto found = unmatched.find(line);
    if (found->second > 0) {
      --found->second;
      diff.removed.emplace_back(line);
    }
  }
  return diff;
}

std::vector<std::string> clip_lines(const std::vector<std::string>& lines, std::size_t max_lines,
                                    std::size_t max_chars) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (out.size() == max_lines) break;
    if (line.size() <= max_chars) {
      out.push_back(line);
      continue;
    }
    std::size_t cut = max_chars;
    // Back to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.push_back(line.substr(0, cut));
  }
  return out;
}

}  // namespace endpoint::monitor
