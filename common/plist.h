// Property lists, in Apple's XML form and in its binary form ("bplist00"), read through libplist.
//
// Reading is a pure function of the bytes, so anything may be handed in: what is neither form,
// or not a dictionary at the top, is a ParseError, never a fault. Files are read only up to
// MAX_PLIST_BYTES, which is far above the small version files the agent reads.
//
// Threads: any; nothing is shared.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common::plist {

inline constexpr std::size_t MAX_PLIST_BYTES = 1024 * 1024;

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text value of `key` in the top-level dictionary of a property list of either form; nullopt
// when the key is absent or holds something other than text. Throws ParseError when `bytes` is
// not a property list with a dictionary at the top, or is larger than MAX_PLIST_BYTES.
std::optional<std::string> dictionary_string(std::string_view bytes, std::string_view key);

// The same for a file. Throws ParseError also when the file cannot be read.
std::optional<std::string> file_dictionary_string(const std::filesystem::path& path,
                                                  std::string_view key);

}  // namespace common::plist
