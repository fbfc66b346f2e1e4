// Process launches as they happen: a watcher thread that notices a new process of any user within
// a few tens of milliseconds, without privileges, and reads what it runs while it still lives.
//
// Linux: two cheap signals wake the thread. inotify open events on the dynamic loader's cache and
// on the loader itself fire at once for every dynamically linked program that starts; between
// them the last pid the kernel handed out (the fifth field of /proc/loadavg) is polled every
// `poll_interval`, which also catches static binaries and plain forks. On either signal only the
// pids handed out since the previous look are read (a full listing of /proc when too many went
// by), and the processes seen in the last `recheck_window` are looked at again, so that a fork
// that then runs another program is reported a second time, with the new program.
//
// Threads: the handler runs on the watcher's own thread, one launch at a time; `start` and `stop`
// come from one other thread. Failures: a process that ends before it is read is skipped; access
// refused leaves a field empty; an unwatchable loader file only loses the early wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessLaunch {
  int pid = 0;
  int ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, as in ProcessInfo
  unsigned uid = 0;
  std::string user;  // the uid in decimal when it has no entry in the password database
  std::string name;  // the kernel's command name
  // The executable's path without the " (deleted)" mark; empty when refused (another user's).
  std::string exe;
  bool exe_deleted = false;  // the file was removed or replaced after the start
  bool exe_memfd = false;    // runs from an anonymous memory file ("/memfd:...")
  std::vector<std::string> arguments;
  std::string command_line;  // the arguments joined by blanks, at most `command_line_limit` bytes
  bool command_line_cut = false;
  std::string cwd;
  std::string parent_exe;
  std::string parent_command_line;
  // From the environment, read only for processes of the watcher's own user.
  std::optional<std::string> ld_preload;
  std::optional<std::string> ld_library_path;
  // True for a second report of a pid that ran another program since it was first seen.
  bool exec = false;
};

struct LaunchWatcherStats {
  std::uint64_t wakeups = 0;   // times the thread woke (poll time-outs and file events)
  std::uint64_t looks = 0;     // times it looked for new pids because a signal moved
  std::uint64_t launches = 0;  // launches handed to the handler
};

class LaunchWatcher {
 public:
  struct Options {
    std::filesystem::path proc_root = "/proc";
    std::chrono::milliseconds poll_interval{20};
    std::chrono::milliseconds recheck_window{500};
    std::size_t command_line_limit = 4096;
    // Files every dynamically linked program opens at start; those that exist are watched.
    std::vector<std::filesystem::path> loader_files = {
        "/etc/ld.so.cache", "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1",
        "/lib/ld-linux-armhf.so.3", "/lib/ld-linux.so.2"};
  };
  using Handler = std::function<void(const ProcessLaunch&)>;

  explicit LaunchWatcher(Handler handler) : LaunchWatcher(std::move(handler), Options{}) {}
  LaunchWatcher(Handler handler, Options options);
  ~LaunchWatcher();  // stops
  LaunchWatcher(const LaunchWatcher&) = delete;
  LaunchWatcher& operator=(const LaunchWatcher&) = delete;

  // Starts the thread; processes that run already are not reported. False (with `error` set)
  // where the system offers no way to watch launches.
  bool start(std::string* error = nullptr);
  // Ends the thread; the handler is not called after it returns. Safe to call more than once.
  void stop();

  LaunchWatcherStats stats() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
