/*
 * Resolves the /proc/<pid>/exe link, growing the buffer from 4096 bytes by doubling and giving up
 * at 65536, then strips a trailing " (deleted)".
 */
#include "platform/executable_path.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace platform {

std::optional<std::filesystem::path> executable_path(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink truncates without saying so, so a result that fills the buffer may be cut short;
    // only a shorter one is taken as whole.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);  // cut short: read again with more room
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(target).ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  if (target.empty()) return std::nullopt;
  return std::filesystem::path(target);
}

}  // namespace platform
