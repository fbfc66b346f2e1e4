// One pass over the process table, shared by the process and connection monitors of one tick.
//
// Both monitors run every monitor interval, one right after the other, and both need the walk
// over every process's descriptors that finds the sockets' owners; that walk is the costly part
// of either scan. `take` hands each reader the current pass once: the first reader of a tick
// causes a new pass, the other reader of the same tick gets that one. A reader that comes back
// for a second time, or finds the pass older than `max_age`, causes a new pass; so does any
// reader after `invalidate`, which a reader calls when it changed what the pass shows (the
// process monitor after a kill), so that the connection monitor never reports the connections
// of a process that no longer exists.
//
// Threads: the loop thread only, like the monitors' scans.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process_table.h"

namespace endpoint::monitor {

class ProcessSnapshots {
 public:
  enum class Reader { PROCESS, NETWORK };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProcessSnapshots(platform::ProcessTable::Options options = {},
                            Clock clock = std::chrono::steady_clock::now,
                            std::chrono::steady_clock::duration max_age = std::chrono::seconds(10));
  ProcessSnapshots(const ProcessSnapshots&) = delete;
  ProcessSnapshots& operator=(const ProcessSnapshots&) = delete;

  // The pass for this reader (see above). Throws what the process table throws; a socket table
  // that could not be read is in the pass's `socket_failure`.
  std::shared_ptr<const platform::ProcessSnapshot> take(Reader reader);

  // The current pass no longer shows the system: the next `take` makes a new one.
  void invalidate() { current_.reset(); }

  // The name of one process right now (a single lookup, not a pass).
  std::optional<std::string> process_name(int pid) const { return table_.process_name(pid); }

  // Passes made so far (for benchmarks and tests).
  std::size_t passes() const { return passes_; }

 private:
  platform::ProcessTable table_;
  Clock clock_;
  std::chrono::steady_clock::duration max_age_;
  std::shared_ptr<const platform::ProcessSnapshot> current_;
  bool served_[2] = {false, false};
  std::size_t passes_ = 0;
};

}  // namespace endpoint::monitor
