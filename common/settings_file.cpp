/*
 * Turns KEY=VALUE text into entries and applies them to the environment. split_lines cuts the
 * text, parse_settings trims and filters each line into owned strings, and load_settings_file
 * reads the whole file and passes each entry to env::set_if_absent, reporting only the entries it
 * set.
 */
#include "common/settings_file.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "common/environment.h"

namespace common {

namespace {
constexpr std::string_view kBlanks = " \t\n\r\v\f";
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<long long> parse_decimal(std::string_view text) {
  text = trim(text);
  // from_chars accepts a leading '-' but not '+', so '+' is stripped by hand and "+-5" is refused
  // rather than read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow and trailing text are both refused: "12 3" and "99999999999999999999" give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    // A CR directly followed by LF is one line end; a lone CR or LF is one too. Example:
    // "a\r\nb\rc" gives "a", "b", "c".
    pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::vector<SettingsEntry> parse_settings(std::string_view text) {
  std::vector<SettingsEntry> entries;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // Quotes are stripped from each end independently, so "x' becomes x and a value of only quotes
    // becomes empty.
    auto first = value.find_first_not_of("\"'");
    value = first == std::string_view::npos
                ? std::string_view{}
                : value.substr(first, value.find_last_not_of("\"'") - first + 1);
    if (key.empty()) continue;
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      continue;
    }
    entries.push_back({std::string(key), std::string(value)});
  }
  return entries;
}

void load_settings_file(const std::filesystem::path& path,
                        const std::function<void(const SettingsEntry&)>& on_applied) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& entry : parse_settings(text)) {
    if (!env::set_if_absent(entry.key, entry.value)) continue;
    if (on_applied) on_applied(entry);
  }
}

}  // namespace common
