// Finding the process that is writing below a folder, and stopping it.
//
// `WriterSearch` looks only at the processes of the calling user (real, effective and saved uid
// all equal to its effective uid: the only ones it may signal), never at itself, pid 1, its own
// session leader or its own ancestors. It works from two samples of each process's write
// counter: `sample` takes the first, `find` the second, and only processes that wrote between
// the two (or started since the first) are examined further: which of their descriptors lead
// below the folders, and whether their working directory lies below one. The counts cover
// write(2) and its kin; writes through a shared memory mapping are not seen.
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
  bool cwd_inside = false;               // its working directory lies below a folder
  // Tied to the folders by an open file or its working directory, not by its writing alone.
  bool strong() const { return open_file.has_value() || cwd_inside; }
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

  // Takes a second sample and returns the processes that wrote since the previous one, those
  // tied to `folders` first (an open file, then the working directory), each group by the amount
  // written, at most `limit`. The new sample replaces the old one; without an earlier sample,
  // every process counts as new. Only the command name is filled in: `describe` tells the rest,
  // for the few that are named.
  std::vector<WriterSuspect> find(const std::vector<std::string>& folders, std::size_t limit);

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class ProcessSignal { STOP, KILL };

// Sends `signal` to `pid` through a pidfd where the kernel has one, and only while the process
// is still the one that started at `start_time` (when not 0): a reused pid is never hit.
// nullopt when sent, else the system's error text ("No such process", ...).
std::optional<std::string> signal_process(int pid, std::uint64_t start_time, ProcessSignal signal);

}  // namespace platform
