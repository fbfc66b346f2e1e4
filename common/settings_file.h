// The KEY=VALUE settings files. Parsing is a pure function over the file's bytes so that it can
// be tested and fuzzed on its own; applying the entries to the environment is separate.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct SettingsEntry {
  std::string key;
  std::string value;
};

// The file's lines without their line ends, which are LF, CR LF or CR. A final line end closes
// the last line; it does not open an empty one after it.
std::vector<std::string_view> split_lines(std::string_view text);

// Every usable entry in file order, duplicates included. Lines are those of `split_lines`; blank
// lines, "#" comments, lines without "=" and lines with an empty key are skipped; key and value
// are trimmed, and the value loses every leading and trailing quote (" or '). Entries whose key
// or value holds a NUL byte cannot live in the environment and are skipped too.
std::vector<SettingsEntry> parse_settings(std::string_view text);

// Loads the file into the process environment: an entry whose key is already set (even to "")
// is skipped, so the environment wins over the file and a key's first occurrence over later ones.
// `on_applied` sees each entry that was set. A missing or unreadable file does nothing.
void load_settings_file(const std::filesystem::path& path,
                        const std::function<void(const SettingsEntry&)>& on_applied = {});

// Trims ASCII white space on both ends.
std::string_view trim(std::string_view text);

// A decimal integer with optional sign and surrounding blanks; nullopt otherwise (also when it
// does not fit in 64 bits).
std::optional<long long> parse_decimal(std::string_view text);

}  // namespace common
