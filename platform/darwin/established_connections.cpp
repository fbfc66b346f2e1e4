#include "platform/established_connections.h"

namespace platform {

// macOS always ships netstat, so the socket-table stand-in has nothing to read here.
std::optional<std::vector<std::string>> established_remote_endpoints(const std::filesystem::path&) {
  return std::nullopt;
}

std::vector<std::string> parse_proc_net_established(std::string_view, bool) { return {}; }

}  // namespace platform
