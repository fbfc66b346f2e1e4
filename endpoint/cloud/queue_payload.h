// The payload of an offline queue row: the JSON array of stripped events that the forwarder wrote
// when the chunk could not be delivered. The queue lives in the user's data directory, so its rows
// are read as outside input: any text must be read without a fault.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace endpoint::cloud {

// The events of a row, in order; nullopt when the text is not a JSON array (such a row can never
// be sent). The elements are taken as they are: the cloud judges events, the queue only keeps them.
std::optional<std::vector<nlohmann::ordered_json>> read_queued_events(std::string_view payload);

}  // namespace endpoint::cloud
