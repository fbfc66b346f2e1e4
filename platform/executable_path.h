// The executable a process runs, as the system records it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace platform {

// The path of the executable that process `pid` runs (the calling process's own for getpid()),
// without the " (deleted)" mark Linux adds once the file has been replaced or removed. nullopt
// when the system will not say: no such process, another user's process (EACCES), a kernel
// thread.
std::optional<std::filesystem::path> executable_path(pid_t pid);

}  // namespace platform
