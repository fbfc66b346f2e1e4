// The PID file of a running agent (agent home / "agent.pid": the decimal process ID, no line end).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace agent {

struct PidFileOutcome {
  // Set when another live process holds the file: start-up must stop.
  std::optional<pid_t> running_pid;
  // Whether this process's ID is now in the file.
  bool recorded = false;
};

// Takes the PID file for this process. A file whose content is not a whole number is left alone
// (the agent runs unrecorded); a file naming this process (after an in-place restart), a process
// that does not exist or may not be signalled, a process whose executable has another file name
// than this one's, or no valid process ID at all, is stale and is overwritten. A live process
// whose executable cannot be told (a set-user-ID program, a kernel thread) counts as a running
// agent.
// Permission failures leave the agent without a PID file.
PidFileOutcome take_pid_file(const std::filesystem::path& path);

// Whether `pid` is another live agent as `take_pid_file` tells it: a process other than `self`
// that exists, may be signalled, and runs an executable of this one's file name (or one whose
// executable cannot be told).
bool runs_agent(pid_t pid, pid_t self);

// Removes the file; a missing file or a failure is ignored.
void remove_pid_file(const std::filesystem::path& path);

}  // namespace agent
