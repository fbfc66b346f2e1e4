// What the self-update reads from outside before it downloads anything: the cloud's version
// answer and the history file of earlier installations. Pure functions over text, so that any
// bytes can be tried against them; none of them touches the network or the disk.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The version answer's offer. Members that are absent or not text are empty (the signature
// nullopt); an answer without "latest_version" offers `running`, which is never newer.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string checksum;
  std::optional<std::string> signature;
};

// The offer in a version answer's body. Throws std::runtime_error when the body is not a JSON
// object.
UpdateOffer parse_version_response(std::string_view body, std::string_view running);

// The installations recorded in the history file's text: its JSON array, or an empty array when
// the text is anything else (a history that cannot be read starts again).
nlohmann::ordered_json parse_update_history(std::string_view text);

}  // namespace agent
