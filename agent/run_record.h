// The record a run leaves for the next start, "run_state.json" in the agent home: the run's
// process ID, when it was last known alive, and whether it stopped cleanly. The next start reads
// it to tell a clean stop (SIGTERM, Ctrl+C, the tray's Quit, an update's restart) from an end
// the agent never saw coming (SIGKILL, an OOM kill, a crash, power loss).
//
// One JSON line: {"pid": 4242, "last_seen": 1765880000.5, "clean_stop": false}. The file is
// replaced whole (written beside it, then renamed), so a kill at any moment leaves the old record
// or the new one, never half of one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace agent {

struct RunRecord {
  pid_t pid = 0;
  double last_seen = 0.0;  // wall-clock seconds since the epoch
  bool clean_stop = false;
};

// "run_state.json" in the agent home.
std::filesystem::path RUN_RECORD_FILE();

// The record at `path`, or nullopt when there is none or it cannot be read as one.
std::optional<RunRecord> read_run_record(const std::filesystem::path& path);

// Replaces the record at `path`; a failure is ignored (the next start then knows less).
void write_run_record(const std::filesystem::path& path, const RunRecord& record);

// Whether the run `previous` describes ended without its clean stop, seen from process `self`: no
// clean-stop mark, and its process is no live agent any more (`runs_agent`: gone, or the ID now
// belongs to another program). A record of this very process (an in-place restart keeps the ID)
// never counts.
bool ended_uncleanly(const RunRecord& previous, pid_t self);

}  // namespace agent
