/*
 * Parses a queue row without throwing and moves its top-level array's elements, in order, into a
 * vector.
 */
#include "endpoint/cloud/queue_payload.h"

#include <utility>

namespace endpoint::cloud {

std::optional<std::vector<nlohmann::ordered_json>> read_queued_events(std::string_view payload) {
  nlohmann::ordered_json parsed =
      nlohmann::ordered_json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // Malformed text and non-array JSON, such as an object, both give nullopt.
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<nlohmann::ordered_json> events;
  events.reserve(parsed.size());
  for (auto& event : parsed) events.push_back(std::move(event));
  return events;
}

}  // namespace endpoint::cloud
