// Finding the process that is writing below a folder, and stopping it.
//
// `WriterSearch` looks only at the processes of the calling user (real, effective and saved uid
// all equal to its effective uid: the only ones it may signal), never at itself, pid 1, its own
// session leader or its own ancestors. It works from two samples of each process's write
// counter: `sample` takes the first, `find` the second, and only processes that wrote between
// the two (or started since the first) are examined further: which of their descriptors lead
// below the folders, and whether their working directory lies below one. The counts cover
// write(2) and its kin, and the pages a process dirtied (so writes through a shared memory
// mapping count, on file systems that write back, not on tmpfs).
//
// Linux reads /proc (a root given in the options); macOS will ask proc_pidinfo. A process that
// vanishes, or whose attributes the system refuses (another user's, a non-dumpable one), is
// passed over. Threads: one WriterSearch belongs to one thread; `signal_process` is safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct WriterSuspect {
  int pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot: tells the process from a later one
  std::string name;
  std::string exe;                       // empty when unknown
  std::vector<std::string> arguments;    // empty when unknown
  std::optional<std::string> open_file;  // a file below a folder that it holds open
  std::uint64_t bytes_written = 0;       // growth of its write counter between the samples
  std::uint64_t write_count = 0;         // its write counter at the later sample
  bool cwd_inside = false;               // its working directory lies below a folder
  std::optional<std::string> argument;   // an argument naming a path below a folder
  int parent = 0;
  int group = 0;         // process group
  int session = 0;       // session (its leader's pid)
  int spawned = 0;       // of a spawner (see `spawners`): the pid of the tied worker below it
  bool stopped = false;  // stopped (by a signal or a tracer) when it was examined
  int in_step = 0;       // files it was seen writing in step with, by the caller (see `strong`)
  // Tied to the folders by an open file, its working directory or an argument, not by its
  // writing alone (a caller that ties a writer by the pace of its writing says so in `in_step`).
  bool strong() const { return open_file.has_value() || cwd_inside || argument.has_value(); }
};

class WriterSearch {
 public:
  struct Options {
    std::filesystem::path proc_root = "/proc";
  };

  WriterSearch() : WriterSearch(Options{}) {}
  explicit WriterSearch(Options options);
  ~WriterSearch();
  WriterSearch(const WriterSearch&) = delete;
  WriterSearch& operator=(const WriterSearch&) = delete;

  // Records every candidate process's write counter: the first sample. Cheap (one small read per
  // process of the user).
  void sample();
  // Lets go of what samples keep open between them (the next sample opens it again): for when
  // no search has come for a while.
  void rest();

  // Takes a second sample and returns the processes that wrote since the previous one, those
  // tied to `folders` first (an open file, then the working directory), each group by the amount
  // written, at most `limit`. The new sample replaces the old one; without an earlier sample,
  // every process counts as new. Only the command name is filled in: `describe` tells the rest,
  // for the few that are named.
  std::vector<WriterSuspect> find(const std::vector<std::string>& folders, std::size_t limit);
  // The same against the first sample, which stays the first sample: a look ahead of the search.
  std::vector<WriterSuspect> peek(const std::vector<std::string>& folders, std::size_t limit);
  // The quick answer for one writer at work: the newest process that wrote at least `floor`
  // and is tied to `folders` (as by `find`), not stopped. What it wrote is measured against the
  // first sample with `against_sample` (as by `find`), else by all that a process started within
  // YOUNG_PROCESS wrote in its life (an older one is passed over). Processes are
  // read newest first (down from the last pid handed out: pids are handed out in rising order),
  // over the few hundred latest, and no further than the first that is, so a writer started
  // lately costs a few reads instead of a whole sample.
  // The first sample stays. One measured by all it wrote has `bytes_written` 0: nothing is known
  // of what it writes now.
  std::optional<WriterSuspect> newest_tied(const std::vector<std::string>& folders,
                                           std::uint64_t floor, bool against_sample);
  // What `suspect` (from `find` or `peek`) wrote since it was found; nullopt when it is gone,
  // another process by now, or stopped.
  std::optional<std::uint64_t> written_since(const WriterSuspect& suspect);
  // What `suspect` wrote since it was found (as `written_since`) and has read in all (read(2)
  // and its kin), from one read of its counters; nullopt as for `written_since`.
  struct Io {
    std::uint64_t written = 0;
    std::uint64_t read = 0;
  };
  std::optional<Io> io_since(const WriterSuspect& suspect);

  // Fills in the executable, the arguments and the name to show of `suspect` (from `find`); what
  // cannot be read stays empty.
  void describe(WriterSuspect& suspect);

  // Watches `suspects` (from `find`) closely until `until`, without a new sample: what ties each
  // to `folders` is looked at again and again, most often the descriptors it will get for the
  // next files it opens (the lowest free numbers), so that a writer that holds each file open
  // for a few microseconds is still caught. The index of the first one tied (its `open_file` or
  // `cwd_inside` filled in), or nullopt when none is by then. Keeps a core busy while it lasts.
  std::optional<std::size_t> watch(std::vector<WriterSuspect>& suspects,
                                   const std::vector<std::string>& folders,
                                   std::chrono::steady_clock::time_point until);

  // Whether `suspect` holds `path` open now (its `open_file` then set to it).
  bool holds(WriterSuspect& suspect, const std::string& path);

  // The processes that spawn `worker`'s kind (a shell loop, xargs, find -exec): its ancestors in
  // its own process group, nearest first, up to the first that is a session leader, of another
  // user, or never examined (see above). Job control gives a script and its children a group of
  // their own, so an interactive shell or a terminal above it is never among them.
  std::vector<WriterSuspect> spawners(const WriterSuspect& worker);

  // The living children of `spawner` (examined as by `find`, against `folders`; with none, only
  // who they are).
  std::vector<WriterSuspect> children(const WriterSuspect& spawner,
                                      const std::vector<std::string>& folders);

  // The living children of `spawner` that hold `path` open or name a file below `folders` in
  // their arguments (examined as by `find`, against `folders`).
  std::vector<WriterSuspect> tied_children(const WriterSuspect& spawner, const std::string& path,
                                           const std::vector<std::string>& folders);

  // Whether the whole process group `group` may be signalled at once: its leader is `leader`
  // (one of the incident's processes), it is neither this process's group nor a session's, and
  // every member is a process of this user that may be examined.
  bool group_to_signal(int group, const WriterSuspect& leader);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::chrono::seconds YOUNG_PROCESS{60};

enum class ProcessSignal { STOP, KILL, CONTINUE };

// Sends `signal` to `pid` through a pidfd where the kernel has one, and only while the process
// is still the one that started at `start_time` (when not 0): a reused pid is never hit.
// nullopt when sent, else the system's error text ("No such process", ...).
std::optional<std::string> signal_process(int pid, std::uint64_t start_time, ProcessSignal signal);
// Sends `signal` to every process of the group `group` (its leader checked like `signal_process`).
std::optional<std::string> signal_group(int group, std::uint64_t leader_start_time,
                                        ProcessSignal signal);

}  // namespace platform
