/*
 * Reads property lists through libplist into a Dictionary that shares ownership of the parsed
 * tree. parse and read_file create the root, and every nested Dictionary holds the same shared
 * pointer, so child nodes stay valid while any Dictionary from that parse lives. Each typed getter
 * looks the key up through item(), which returns null for a missing key or for a node of another
 * type. The getter turns that null into an empty optional.
 */
#include "common/plist.h"

#include <plist/plist.h>

#include <fstream>

namespace common::plist {
namespace {

// By pointer and length: the copying accessor asserts (and aborts the process) on a string with
// an embedded NUL, which a binary property list can hold.
std::optional<std::string> text_of(plist_t node) {
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

}  // namespace

Dictionary Dictionary::parse(std::string_view bytes) {
  if (bytes.empty()) throw ParseError("empty property list");
  if (bytes.size() > MAX_PLIST_BYTES) throw ParseError("property list too large");
  plist_t parsed = nullptr;
  // The size check above runs before the length is narrowed to uint32_t.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  if (!parsed) throw ParseError("not a property list");
  // The tree is owned at once so that it is freed when the throw below rejects a top that is not a
  // dictionary.
  std::shared_ptr<void> root(parsed, [](void* node) { plist_free(static_cast<plist_t>(node)); });
  if (plist_get_node_type(parsed) != PLIST_DICT) {
    throw ParseError("property list has no dictionary at the top");
  }
  return Dictionary(std::move(root), parsed);
}

Dictionary Dictionary::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ParseError("cannot open " + path.string());
  // Reads up to one byte past the limit so that an oversized file reaches parse as too large
  // instead of being cut short. A short file only sets eof and fail, so only bad() counts as a
  // read error, and an empty file gives "empty property list".
  std::string bytes(MAX_PLIST_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw ParseError("cannot read " + path.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return parse(bytes);
}

void* Dictionary::item(std::string_view key, int type) const {
  // Copied because the lookup needs a NUL-terminated key.
  const std::string name(key);
  plist_t found = plist_dict_get_item(static_cast<plist_t>(node_), name.c_str());
  if (!found || plist_get_node_type(found) != static_cast<plist_type>(type)) return nullptr;
  return found;
}

std::optional<std::string> Dictionary::string(std::string_view key) const {
  plist_t found = item(key, PLIST_STRING);
  if (!found) return std::nullopt;
  return text_of(found);
}

std::optional<bool> Dictionary::boolean(std::string_view key) const {
  plist_t found = item(key, PLIST_BOOLEAN);
  if (!found) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(found, &value);
  return value != 0;
}

std::optional<long long> Dictionary::integer(std::string_view key) const {
  // The name and accessor that libplist 2.2 and its successors share; a negative number comes
  // back in two's complement.
  plist_t found = item(key, PLIST_UINT);
  if (!found) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(found, &value);
  // Example: a stored -1 comes back as 0xFFFFFFFFFFFFFFFF, and this cast turns it into -1 again.
  return static_cast<long long>(value);
}

std::optional<std::vector<std::string>> Dictionary::strings(std::string_view key) const {
  plist_t found = item(key, PLIST_ARRAY);
  if (!found) return std::nullopt;
  std::vector<std::string> out;
  const uint32_t size = plist_array_get_size(found);
  for (uint32_t i = 0; i < size; ++i) {
    plist_t entry = plist_array_get_item(found, i);
    // One element that is not a string makes the whole result empty rather than being skipped; an
    // empty array gives an empty vector.
    if (!entry || plist_get_node_type(entry) != PLIST_STRING) return std::nullopt;
    auto text = text_of(entry);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<Dictionary> Dictionary::dictionary(std::string_view key) const {
  plist_t found = item(key, PLIST_DICT);
  if (!found) return std::nullopt;
  // The child shares root_, so it keeps the whole tree alive even after its parent Dictionary is
  // gone.
  return Dictionary(root_, found);
}

std::optional<std::string> dictionary_string(std::string_view bytes, std::string_view key) {
  return Dictionary::parse(bytes).string(key);
}

std::optional<std::string> file_dictionary_string(const std::filesystem::path& path,
                                                  std::string_view key) {
  return Dictionary::read_file(path).string(key);
}

}  // namespace common::plist
