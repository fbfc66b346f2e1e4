// A process's argument list on macOS, from the kernel's KERN_PROCARGS2 record: the argument
// count, the executable path, padding, then the arguments, each ended by a NUL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::darwin {

// The arguments of `pid`; nullopt when the system refuses them (another user's process) or the
// process is gone.
std::optional<std::vector<std::string>> process_arguments(int pid);

// The arguments in a KERN_PROCARGS2 record (pure); nullopt when it is malformed.
std::optional<std::vector<std::string>> parse_procargs2(std::string_view record);

}  // namespace platform::darwin
