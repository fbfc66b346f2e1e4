#include "common/plist.h"

#include <plist/plist.h>

#include <fstream>
#include <memory>

namespace common::plist {
namespace {

struct NodeFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

}  // namespace

std::optional<std::string> dictionary_string(std::string_view bytes, std::string_view key) {
  if (bytes.empty()) throw ParseError("empty property list");
  if (bytes.size() > MAX_PLIST_BYTES) throw ParseError("property list too large");
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  Node root(parsed);
  if (!root) throw ParseError("not a property list");
  if (plist_get_node_type(root.get()) != PLIST_DICT) {
    throw ParseError("property list has no dictionary at the top");
  }
  const std::string name(key);
  plist_t item = plist_dict_get_item(root.get(), name.c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  // By pointer and length: the copying accessor asserts (and aborts the process) on a string
  // with an embedded NUL, which a binary property list can hold.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  if (!value) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

std::optional<std::string> file_dictionary_string(const std::filesystem::path& path,
                                                  std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ParseError("cannot open " + path.string());
  std::string bytes(MAX_PLIST_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw ParseError("cannot read " + path.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return dictionary_string(bytes, key);
}

}  // namespace common::plist
