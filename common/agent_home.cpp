/*
 * Builds the path once, on the first call; later calls return that same object.
 */
#include "common/agent_home.h"

#include "platform/system_info.h"

namespace common {

const std::filesystem::path& agent_home() {
  static const std::filesystem::path home = platform::home_directory() / ".halvexcybersecurity";
  return home;
}

}  // namespace common
