#pragma once

#include <filesystem>

namespace common {

// The cloud API base URL when HALVEX_API_URL is not set (agent and endpoint layers alike).
inline constexpr const char* API_URL_DEFAULT = "https://api.halvexcybersecurity.com";

// The agent home, ".halvexcybersecurity" in the user's home directory. Taken the first time it is
// asked for and kept for the rest of the process.
const std::filesystem::path& agent_home();

}  // namespace common
