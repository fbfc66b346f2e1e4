#include "agent/update_offer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "agent/update.h"
#include "common/json_text.h"
#include "common/settings_file.h"

namespace agent {
namespace {

using Json = nlohmann::ordered_json;

// A text member of the version answer; nullopt when absent or not text.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The dotted parts of a version as digit strings without leading zeros; nullopt when a part is
// not a decimal number.
std::optional<std::vector<std::string_view>> version_parts(std::string_view text) {
  text = common::trim(text);
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// Compares two digit strings without leading zeros by value.
int compare_number(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool version_is_newer(std::string_view latest, std::string_view current) {
  auto a = version_parts(latest);
  auto b = version_parts(current);
  if (!a || !b) return false;
  const std::size_t length = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::string_view x = i < a->size() ? (*a)[i] : std::string_view("0");
    const std::string_view y = i < b->size() ? (*b)[i] : std::string_view("0");
    const int c = compare_number(x, y);
    if (c != 0) return c > 0;
  }
  return false;
}

UpdateOffer parse_version_response(std::string_view body, std::string_view running) {
  const Json data = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!data.is_object()) throw std::runtime_error("version response is not a JSON object");
  UpdateOffer offer;
  if (data.contains("latest_version")) {
    // A value that is not text is never newer.
    offer.version = text_member(data, "latest_version").value_or("");
  } else {
    offer.version = std::string(running);
  }
  offer.url = text_member(data, "download_url").value_or("");
  offer.checksum = text_member(data, "checksum_sha256").value_or("");
  offer.signature = text_member(data, "signature");
  return offer;
}

Json parse_update_history(std::string_view text) {
  Json history = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Nothing the agent writes nests deeper than a record's members; a deeper one is not a history.
  if (!history.is_array() || common::json_depth(history) > common::PRETTY_MAX_DEPTH) {
    return Json::array();
  }
  return history;
}

}  // namespace agent
