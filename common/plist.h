// Property lists, in Apple's XML form and in its binary form ("bplist00"), read through libplist.
//
// Reading is a pure function of the bytes, so anything may be handed in: what is neither form,
// or not a dictionary at the top, is a ParseError, never a fault. Files are read only up to
// MAX_PLIST_BYTES, which is far above the small version files and job definitions the agent reads.
//
// Threads: any. A Dictionary may be copied to and read from several threads; it is never changed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common::plist {

inline constexpr std::size_t MAX_PLIST_BYTES = 1024 * 1024;

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A dictionary of a parsed property list. Each accessor gives nullopt when the key is absent or
// holds a value of another type, so a list written by someone else never throws once parsed.
class Dictionary {
 public:
  // Throws ParseError when `bytes` is not a property list with a dictionary at the top, or is
  // larger than MAX_PLIST_BYTES.
  static Dictionary parse(std::string_view bytes);
  // The same for a file. Throws ParseError also when the file cannot be read.
  static Dictionary read_file(const std::filesystem::path& path);

  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<long long> integer(std::string_view key) const;
  // An array whose every item is text.
  std::optional<std::vector<std::string>> strings(std::string_view key) const;
  std::optional<Dictionary> dictionary(std::string_view key) const;

 private:
  // `node` lies inside the tree that `root` owns.
  Dictionary(std::shared_ptr<void> root, void* node) : root_(std::move(root)), node_(node) {}
  void* item(std::string_view key, int type) const;

  std::shared_ptr<void> root_;
  void* node_;
};

// The text value of `key` in the top-level dictionary of a property list of either form; nullopt
// when the key is absent or holds something other than text. Throws as Dictionary::parse.
std::optional<std::string> dictionary_string(std::string_view bytes, std::string_view key);

// The same for a file. Throws ParseError also when the file cannot be read.
std::optional<std::string> file_dictionary_string(const std::filesystem::path& path,
                                                  std::string_view key);

}  // namespace common::plist
