// The process table: one pass over every process of the machine that yields, per process, its
// pid, name, executable, user, CPU share since the previous pass, sockets and argument list,
// together with the system-wide socket table and each socket's owners.
//
// A pass reads the socket table once and walks each process's descriptors once, joining the two
// by socket inode; nothing is re-read per process. On the kernel's /proc, a process that is still
// the one an earlier pass read (same start time, command name, credentials, no exec) keeps what
// that pass read of its executable, user and arguments; its descriptors are walked again only
// when their directory changed or the table shows a new socket that no changed process holds.
// Every `full_pass_interval` a pass reads everything afresh. CPU shares come from counters kept between
// passes, so a pass never samples or sleeps. Attributes the system refuses (another user's
// executable or descriptors, say) are absent, never empty. A process that vanishes, or turns out
// to be a zombie, while it is read is yielded with `examinable` false; nothing that happens to
// one process ends the pass.
//
// The Linux implementation reads /proc (a root directory given in the options, so tests can feed
// a fixture tree). Threads: a ProcessTable is used by one thread at a time; `process_name` and
// `kill_process` are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/socket_table.h"

namespace platform {

struct ProcessInfo {
  int pid = 0;
  // False when the process vanished or was found to be a zombie while it was read: the other
  // fields then hold what was read before, and a caller should skip the process.
  bool examinable = true;
  // The kernel's start time of the process (clock ticks since boot); with the pid it tells one
  // process from a later one that reuses the pid. 0 when unknown.
  std::uint64_t start_time = 0;
  // The command name; where the kernel cut it at 15 characters, the base name of the executable
  // or of the first argument that begins with it.
  std::optional<std::string> name;
  std::optional<std::string> exe;
  // From the real uid through the password database; the uid in decimal when it has no entry.
  std::optional<std::string> username;
  // Percent of one processor since the previous pass (above 100 on several cores); 0 at the
  // first sighting of a process.
  std::optional<double> cpu_percent;
  // The process's sockets, each with `pid` set to this process.
  std::optional<std::vector<Socket>> connections;
  std::optional<std::vector<std::string>> arguments;
};

struct ProcessSnapshot {
  std::chrono::steady_clock::time_point taken;
  std::vector<ProcessInfo> processes;  // in ascending pid order
  // The system-wide socket table, in table order: one entry per socket and owning process, and
  // one with pid 0 for a socket whose owner is not visible. nullopt when access was refused or
  // the table could not be read (then `socket_failure` says why).
  std::optional<std::vector<Socket>> sockets;
  // Why the socket table could not be read, for a reason other than refused access. The
  // processes of such a pass carry no connections; everything else about them is read as usual.
  std::optional<std::system_error> socket_failure;
};

class ProcessTable {
 public:
  struct Options {
    std::filesystem::path proc_root = "/proc";
    bool use_netlink = true;  // see SocketTable::Options
    // The longest time between two passes that read every process afresh (0: every pass).
    std::chrono::steady_clock::duration full_pass_interval = std::chrono::minutes(5);
  };

  ProcessTable() : ProcessTable(Options{}) {}
  explicit ProcessTable(Options options);
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // One pass at `now` (the clock of the CPU shares; steady time). A socket table that cannot be
  // read is reported in the snapshot, not thrown; neither are per-process failures. Throws
  // std::system_error only when the process list itself cannot be read.
  ProcessSnapshot scan(std::chrono::steady_clock::time_point now);

  // The name of one process right now, by the same rule as a pass; nullopt when it does not
  // exist or may not be read.
  std::optional<std::string> process_name(int pid) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct KillResult {
  bool killed = false;
  std::string error;  // the system's error text when not killed ("No such process", ...)
};

// Asks the process to terminate, waits up to `grace` for it to end, then kills it forcibly
// without a further wait. Through a pidfd where the kernel has one, so a pid reused meanwhile is
// never signalled; with `start_time` (from a pass) a process that is no longer the one seen then
// is not touched either. Blocks the calling thread for up to `grace`.
KillResult kill_process(int pid, std::uint64_t start_time = 0,
                        std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace platform
