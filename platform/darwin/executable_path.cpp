/*
 * Looks up a process's executable file by pid through libproc, giving nullopt when the kernel
 * reports no path.
 */
#include "platform/executable_path.h"

#include <libproc.h>

#include <string>

namespace platform {

std::optional<std::filesystem::path> executable_path(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int n = ::proc_pidpath(pid, path, sizeof path);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(path, static_cast<std::size_t>(n)));
}

}  // namespace platform
