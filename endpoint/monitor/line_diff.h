// Lines added and removed between two versions of a text file, for alerts that say what changed.
//
// A line counts as added when the new text has more copies of it than the old one, removed when
// fewer; order changes alone add and remove nothing. Lines keep the order of the text they come
// from. The line end ("\n", with a "\r" before it) is not part of a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace endpoint::monitor {

struct LineDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

std::vector<std::string_view> split_lines(std::string_view text);

LineDiff diff_lines(std::string_view before, std::string_view after);

// At most `max_lines` of `lines`, each cut to `max_chars` bytes (never inside a UTF-8 sequence).
std::vector<std::string> clip_lines(const std::vector<std::string>& lines, std::size_t max_lines,
                                    std::size_t max_chars);

}  // namespace endpoint::monitor
