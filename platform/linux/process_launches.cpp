#include "platform/process_launches.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/linux/proc_io.h"
#include "platform/linux/procfs.h"
#include "platform/posix/user_names.h"
#include "platform/thread_name.h"

namespace platform {
namespace {

using procfs::UniqueFd;
using Clock = std::chrono::steady_clock;

// More pids than this handed out between two looks: list /proc instead of trying each one.
constexpr int MAX_PIDS_TRIED = 2048;
constexpr auto RECHECK_GAP = std::chrono::milliseconds(10);
constexpr std::size_t ENVIRONMENT_LIMIT = 64 * 1024;
constexpr std::string_view DELETED_MARK = " (deleted)";

std::string join_arguments(const std::vector<std::string>& arguments, std::size_t limit,
                           bool& cut) {
  std::string line;
  cut = false;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += argument;
    if (line.size() > limit) {
      line.resize(limit);
      cut = true;
      break;
    }
  }
  return line;
}

// A process seen lately, looked at again in case it runs another program.
struct Recent {
  std::uint64_t start_time;
  std::string program;  // exe, or the command name where the exe is refused
  Clock::time_point seen;  // first seen, or seen to run another program
  // Still runs its parent's program: a fork that has not run its own yet, looked at for longer
  // (a large parent may take a while between its fork and the exec).
  bool fork_only = false;
  // Handed to the handler at least once.
  bool reported = false;
  // Looks that found no command line yet: a process caught inside its exec has the new program
  // but not yet its arguments. Reported as it is after a few.
  int unsettled = 0;
};

// Looks at a process without a command line before it is reported without one (a program may be
// run with no arguments at all, to hide what it was given).
constexpr int MAX_UNSETTLED_LOOKS = 3;

// How long a fork that has not run a program of its own yet is looked at again.
constexpr auto FORK_RECHECK_WINDOW = std::chrono::seconds(5);

}  // namespace

struct LaunchWatcher::State {
  State(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  Options options;
  UniqueFd root;
  UniqueFd loadavg;
  UniqueFd inotify;
  UniqueFd wake;  // eventfd that `stop` writes
  std::thread thread;
  std::atomic<bool> running{false};
  const unsigned own_uid = ::getuid();
  int last_pid = 0;
  std::uint64_t boot_ticks_at_last_look = 0;
  double ticks_per_second = 100.0;
  std::unordered_map<int, Recent> recent;
  Clock::time_point last_recheck{};
  UserNames users;
  std::string text;
  std::string link;

  mutable std::mutex stats_lock;
  LaunchWatcherStats stats;

  // One pread of the open /proc/loadavg (the kernel makes its text afresh at offset 0): the
  // whole cost of a quiet poll.
  std::optional<int> read_last_pid() {
    char buffer[128];
    const ssize_t n = ::pread(loadavg.get(), buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    return procfs::parse_loadavg_last_pid(std::string_view(buffer, static_cast<std::size_t>(n)));
  }

  // Clock ticks since boot now, on the clock of the processes' start times.
  std::uint64_t boot_ticks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>((static_cast<double>(now.tv_sec) +
                                       static_cast<double>(now.tv_nsec) / 1e9) *
                                      ticks_per_second);
  }

  std::string read_exe(int dir, bool& deleted) {
    deleted = false;
    if (procfs::read_link_at(dir, "exe", link) != 0) return {};
    if (std::string_view(link).ends_with(DELETED_MARK)) {
      link.resize(link.size() - DELETED_MARK.size());
      deleted = true;
    }
    return link;
  }

  std::string read_command_line(int dir, std::vector<std::string>* arguments, bool& cut) {
    // A little more than the limit, so that a cut can be told.
    if (procfs::read_file_at(dir, "cmdline", text, options.command_line_limit + 1,
                             procfs::End::SHORT_READ) != 0) {
      cut = false;
      return {};
    }
    auto parsed = procfs::parse_cmdline(text);
    std::string line = join_arguments(parsed, options.command_line_limit, cut);
    if (arguments) *arguments = std::move(parsed);
    return line;
  }

  // Reads one process; nullopt for a thread, a process gone, or one already reported with this
  // program. `any_age`: report it however long it has run (a pid tried from the range is new).
  std::optional<ProcessLaunch> read(int pid, std::uint64_t newer_than, bool any_age) {
    const std::string name = std::to_string(pid);
    UniqueFd dir(::openat(root.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    if (procfs::read_proc_file_at(dir.get(), "stat", text) != 0) return std::nullopt;
    auto stat = procfs::parse_stat(text);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    if (stat->flags & 0x00200000u) return std::nullopt;  // PF_KTHREAD
    if (!any_age && stat->start_time + 1 < newer_than) return std::nullopt;

    ProcessLaunch launch;
    launch.pid = pid;
    launch.ppid = stat->ppid;
    launch.start_time = stat->start_time;
    launch.name = stat->comm;
    if (procfs::read_proc_file_at(dir.get(), "status", text) != 0) return std::nullopt;
    // A thread's id opens like a pid; only a thread group's leader is a process.
    if (procfs::parse_status_number(text, "Tgid:").value_or(pid) != pid) return std::nullopt;
    if (auto uid = procfs::parse_status_real_uid(text)) {
      launch.uid = *uid;
      launch.user = users.name(*uid);
    }
    launch.exe = read_exe(dir.get(), launch.exe_deleted);
    launch.exe_memfd = std::string_view(launch.exe).starts_with("/memfd:");
    // The same text `program_now` reads.
    const std::string program = launch.exe.empty()
                                    ? launch.name
                                    : launch.exe + (launch.exe_deleted ? std::string(DELETED_MARK)
                                                                       : std::string());

    const auto now = Clock::now();
    auto known = recent.find(pid);
    if (known != recent.end() && known->second.start_time == launch.start_time) {
      if (known->second.program == program) return std::nullopt;
      launch.exec = known->second.reported;
      known->second.program = program;
      known->second.seen = now;
      known->second.fork_only = false;
    } else {
      known = recent.insert_or_assign(pid, Recent{launch.start_time, program, now}).first;
    }

    launch.command_line = read_command_line(dir.get(), &launch.arguments, launch.command_line_cut);
    if (launch.command_line.empty() && known->second.unsettled < MAX_UNSETTLED_LOOKS) {
      // Looked at again at the next recheck, as a program not seen yet.
      ++known->second.unsettled;
      known->second.program.clear();
      return std::nullopt;
    }
    known->second.reported = true;
    if (procfs::read_link_at(dir.get(), "cwd", link) == 0) launch.cwd = link;
    if (launch.uid == own_uid &&
        procfs::read_file_at(dir.get(), "environ", text, ENVIRONMENT_LIMIT) == 0) {
      launch.ld_preload = procfs::environment_value(text, "LD_PRELOAD");
      launch.ld_library_path = procfs::environment_value(text, "LD_LIBRARY_PATH");
    }
    if (launch.ppid > 0) {
      UniqueFd parent(::openat(root.get(), std::to_string(launch.ppid).c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (parent) {
        bool ignored = false;
        launch.parent_exe = read_exe(parent.get(), ignored);
        launch.parent_command_line = read_command_line(parent.get(), nullptr, ignored);
      }
    }
    known->second.fork_only = !launch.exec && !launch.exe.empty() && launch.exe == launch.parent_exe;
    return launch;
  }

  void report(const ProcessLaunch& launch) {
    {
      std::lock_guard lock(stats_lock);
      ++stats.launches;
    }
    handler(launch);
  }

  void try_pid(int pid, std::uint64_t newer_than, bool any_age) {
    if (auto launch = read(pid, newer_than, any_age)) report(*launch);
  }

  // Every process started since the previous look, by listing /proc.
  void look_by_listing(std::uint64_t newer_than) {
    DIR* listing = ::fdopendir(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return;
    std::vector<int> pids;
    while (dirent* entry = ::readdir(listing)) {
      if (auto pid = procfs::parse_pid(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(listing);
    for (int pid : pids) try_pid(pid, newer_than, false);
  }

  // What a process runs now, as cheaply as it can be told: the executable link (with its
  // " (deleted)" mark), or the command name where the link is refused. Empty when it is gone.
  std::string program_now(int pid) {
    const std::string base = std::to_string(pid);
    const int error = procfs::read_link_at(root.get(), (base + "/exe").c_str(), link);
    if (error == 0) return link;
    if (error == ENOENT || error == ESRCH) return {};
    if (procfs::read_proc_file_at(root.get(), (base + "/stat").c_str(), text) != 0) return {};
    auto stat = procfs::parse_stat(text);
    return stat ? stat->comm : std::string();
  }

  void look() {
    const std::uint64_t newer_than = boot_ticks_at_last_look;
    boot_ticks_at_last_look = boot_ticks();
    const auto now = Clock::now();
    // The recent ones first: a fork seen before may run its program by now. One cheap read each,
    // at most every RECHECK_GAP however often the signals move.
    if (now - last_recheck >= RECHECK_GAP) {
      last_recheck = now;
      for (auto it = recent.begin(); it != recent.end();) {
        const auto window = it->second.fork_only ? std::max<Clock::duration>(
                                                       FORK_RECHECK_WINDOW, options.recheck_window)
                                                 : Clock::duration(options.recheck_window);
        if (now - it->second.seen > window) {
          it = recent.erase(it);
          continue;
        }
        const std::string current = program_now(it->first);
        if (current.empty() &&
            ::faccessat(root.get(), std::to_string(it->first).c_str(), F_OK, 0) != 0) {
          it = recent.erase(it);
          continue;
        }
        const int pid = it->first;
        const bool changed = current != it->second.program;
        ++it;  // `read` may update this entry, never erase it
        if (changed) {
          if (auto launch = read(pid, 0, true)) report(*launch);
        }
      }
    }

    auto last = read_last_pid();
    if (!last || *last == last_pid) return;
    const int from = last_pid;
    last_pid = *last;
    if (*last > from && *last - from <= MAX_PIDS_TRIED) {
      for (int pid = from + 1; pid <= *last; ++pid) try_pid(pid, newer_than, true);
    } else {
      // Wrapped around, or a burst: the start times tell the new ones.
      look_by_listing(newer_than);
    }
  }

  void watch_loader_files() {
    inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return;
    for (const auto& file : options.loader_files) {
      ::inotify_add_watch(inotify.get(), file.c_str(), IN_OPEN);
    }
  }

  void run() {
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
    const nfds_t count = inotify ? 2 : 1;
    const int timeout = static_cast<int>(options.poll_interval.count());
    char buffer[4096];
    while (running.load(std::memory_order_relaxed)) {
      const int ready = ::poll(fds, count, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) break;
      bool opened = false;
      if (count == 2 && (fds[1].revents & POLLIN)) {
        while (::read(inotify.get(), buffer, sizeof buffer) > 0) opened = true;
      }
      {
        std::lock_guard lock(stats_lock);
        ++stats.wakeups;
      }
      // On a poll time-out only a moved last pid is worth a look; a loader file opened means a
      // program started, perhaps in a process seen before.
      // While recent processes may still change (run another program, lose their file), every
      // wake-up looks at them.
      if (!opened && recent.empty()) {
        auto last = read_last_pid();
        if (!last || *last == last_pid) continue;
      }
      {
        std::lock_guard lock(stats_lock);
        ++stats.looks;
      }
      look();
    }
  }
};

LaunchWatcher::LaunchWatcher(Handler handler, Options options)
    : state_(std::make_unique<State>(std::move(handler), std::move(options))) {}

LaunchWatcher::~LaunchWatcher() { stop(); }

bool LaunchWatcher::start(std::string* error) {
  State& st = *state_;
  if (st.running) return true;
  st.root.reset(::open(st.options.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  st.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (st.root) st.loadavg.reset(::openat(st.root.get(), "loadavg", O_RDONLY | O_CLOEXEC));
  auto last = st.loadavg ? st.read_last_pid() : std::nullopt;
  if (!st.root || !st.wake || !last) {
    if (error) *error = "cannot read " + (st.options.proc_root / "loadavg").string();
    return false;
  }
  long ticks = ::sysconf(_SC_CLK_TCK);
  st.ticks_per_second = ticks > 0 ? static_cast<double>(ticks) : 100.0;
  st.last_pid = *last;
  st.boot_ticks_at_last_look = st.boot_ticks();
  st.watch_loader_files();
  st.running = true;
  st.thread = std::thread([&st] {
    set_current_thread_name("halvex-launches");
    st.run();
  });
  return true;
}

void LaunchWatcher::stop() {
  State& st = *state_;
  if (!st.thread.joinable()) return;
  st.running = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(st.wake.get(), &one, sizeof one);
  st.thread.join();
}

LaunchWatcherStats LaunchWatcher::stats() const {
  std::lock_guard lock(state_->stats_lock);
  return state_->stats;
}

}  // namespace platform
