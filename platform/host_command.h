// Host commands: a program run with an argument list (never through a shell), its standard output
// captured as text, bounded in time and in size.
//
// The child runs in a process group of its own with standard input on /dev/null and standard
// error discarded. At the time-out the whole group is killed and the child reaped. Safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::size_t HOST_COMMAND_OUTPUT_CAP = 16 * 1024 * 1024;

struct CommandResult {
  int exit_status = -1;    // the exit code, or 128 + signal number when a signal ended it
  std::string output;      // standard output, at most the cap
  bool truncated = false;  // the output reached the cap; the command was ended there
};

// Runs argv[0] (looked up on PATH) with the arguments. nullopt when the program cannot be
// started or did not finish within `timeout`: a missing command or a time-out reads as no data.
std::optional<CommandResult> run_command(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         std::size_t output_cap = HOST_COMMAND_OUTPUT_CAP);

// Standard output of a command that finished (whatever its exit status), or nullopt.
std::optional<std::string> command_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout);

}  // namespace platform
