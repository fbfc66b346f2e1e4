#pragma once

#include <string_view>

namespace agent {

inline constexpr std::string_view APP_NAME = "HalvexCybersecurity";
inline constexpr std::string_view VERSION = "1.0.2";
// Reverse-domain identifier of the product; also the Keychain service name.
inline constexpr std::string_view BUNDLE_ID = "com.halvexcybersecurity.agent";

}  // namespace agent
