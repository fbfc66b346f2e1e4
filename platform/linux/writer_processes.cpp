// Writer search on /proc: the write counter from /proc/<pid>/io, descriptors from
// /proc/<pid>/fd, the working directory from /proc/<pid>/cwd. A sample reads only the io file of
// each process (the kernel refuses those of other users' processes to an ordinary user); the full
// test of real, effective and saved uids is made only for the few processes that wrote. A sample
// costs some 3 µs per process (a third of that for an io file kept open from the last sample),
// which is what the time to a response is mostly made of.
#include "platform/writer_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/linux/proc_io.h"
#include "platform/linux/procfs.h"

namespace platform {
namespace {

using procfs::UniqueFd;

constexpr std::uint32_t PF_KTHREAD = 0x00200000;
constexpr std::size_t MAX_KEPT_COUNTERS = 512;
constexpr int NEWEST_SPAN = 256;

using procfs::parse_pid;

bool inside(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

bool inside_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return inside(path, folder); });
}

std::optional<procfs::Stat> read_stat(int proc, const std::string& pid) {
  std::string text;
  if (procfs::read_proc_file_at(proc, (pid + "/stat").c_str(), text) != 0) return std::nullopt;
  return procfs::parse_stat(text);
}

std::string error_text(int error) { return std::system_category().message(error); }

int signal_number(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::STOP:
      return SIGSTOP;
    case ProcessSignal::CONTINUE:
      return SIGCONT;
    case ProcessSignal::KILL:
      break;
  }
  return SIGKILL;
}

}  // namespace

struct WriterSearch::State {
  explicit State(Options o) : options(std::move(o)) {}

  // The processes never examined: this one, pid 1, this session's leader, and every ancestor
  // (whatever supervises the agent).
  std::set<int> spared() const {
    std::set<int> out = {1, self, static_cast<int>(::getsid(0))};
    int pid = self;
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      auto stat = read_stat(proc.get(), std::to_string(pid));
      if (!stat || stat->ppid <= 0) break;
      pid = stat->ppid;
      out.insert(pid);
    }
    return out;
  }

  // pid -> write counter of every process of this user now. The io files stay open between
  // samples (up to `kept_limit`): reading one again costs a third of opening it, and a search
  // samples every process two or three times within milliseconds. A kept file of a process that
  // ended reads as an error (even when its pid was taken again) and is opened afresh.
  std::unordered_map<int, std::uint64_t> counters() {
    std::unordered_map<int, std::uint64_t> out;
    if (!proc) return out;
    UniqueFd listing_fd(::openat(proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing_fd) return out;
    DIR* listing = ::fdopendir(listing_fd.release());
    if (listing == nullptr) return out;
    ++generation;
    while (dirent* item = ::readdir(listing)) {
      auto pid = parse_pid(item->d_name);
      if (!pid || *pid == self) continue;
      if (auto written = write_count(*pid)) out.emplace(*pid, *written);
    }
    ::closedir(listing);
    std::erase_if(kept, [&](const auto& entry) { return entry.second.seen != generation; });
    return out;
  }

  // The write counter of `pid` now, through its kept io file where there is one.
  std::optional<std::uint64_t> write_count(int pid) {
    char buffer[1024];
    auto text = io_text(pid, buffer);
    if (!text) return std::nullopt;
    return procfs::parse_io_write_count(*text);
  }

  // The io file of `pid` read into `buffer`, through its kept descriptor where there is one.
  std::optional<std::string_view> io_text(int pid, char (&buffer)[1024]) {
    auto found = kept.find(pid);
    if (found != kept.end()) {
      const ssize_t n = ::pread(found->second.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        found->second.seen = generation;
        return std::string_view(buffer, static_cast<std::size_t>(n));
      }
      kept.erase(found);
    }
    const std::string name = std::to_string(pid) + "/io";
    UniqueFd fd(::openat(proc.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    if (kept.size() < kept_limit) kept.emplace(pid, Kept{std::move(fd), generation});
    return std::string_view(buffer, static_cast<std::size_t>(n));
  }

  // Fills in what ties `suspect` to `folders` (and its command name); false when it is not one to
  // name (another user's after all, a kernel thread, gone).
  bool examine(WriterSuspect& suspect, const std::vector<std::string>& folders) const {
    const std::string pid = std::to_string(suspect.pid);
    std::string text;
    if (procfs::read_proc_file_at(proc.get(), (pid + "/status").c_str(), text) != 0) return false;
    auto uids = procfs::parse_status_uids(text);
    if (!uids || (*uids)[0] != euid || (*uids)[1] != euid || (*uids)[2] != euid) return false;
    // A thread's id reads as its whole process (a search from the last pid handed out meets
    // them): only the process itself, its leader, is named.
    if (procfs::parse_status_number(text, "Tgid:").value_or(-1) != suspect.pid) return false;
    auto stat = read_stat(proc.get(), pid);
    if (!stat || (stat->flags & PF_KTHREAD) != 0 || stat->state == 'Z') return false;
    suspect.start_time = stat->start_time;
    suspect.parent = stat->ppid;
    suspect.group = stat->pgrp;
    suspect.session = stat->session;
    suspect.stopped = stat->state == 'T' || stat->state == 't';

    // Nothing to tie to (the other workers of a spawner): only who it is.
    if (!folders.empty() && !tie(suspect, folders)) tie_by_arguments(suspect, folders);
    suspect.name = stat->comm;
    return true;
  }

  // A short-lived worker (`openssl enc -in FILE -out FILE.t`) names its files: an argument that
  // is a regular file below `folders` (relative ones taken from its working directory).
  void tie_by_arguments(WriterSuspect& suspect, const std::vector<std::string>& folders) const {
    const std::string pid = std::to_string(suspect.pid);
    std::string text;
    if (procfs::read_proc_file_at(proc.get(), (pid + "/cmdline").c_str(), text) != 0) return;
    auto arguments = procfs::parse_cmdline(text);
    std::string cwd;
    if (procfs::read_link_at(proc.get(), (pid + "/cwd").c_str(), cwd) != 0) cwd.clear();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      if (argument.empty() || argument[0] == '-') continue;
      std::string path = argument[0] == '/' ? argument : cwd.empty() ? "" : cwd + "/" + argument;
      if (path.empty() || path.find("/../") != std::string::npos || !inside_any(path, folders)) {
        continue;
      }
      struct stat st {};
      if (std::find(folders.begin(), folders.end(), path) != folders.end() ||
          ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      suspect.argument = path;
      return;
    }
  }

  // Whether `pid` is a process of this user to examine; its stat when it is.
  std::optional<procfs::Stat> own_process(int pid) const {
    const std::string name = std::to_string(pid);
    std::string text;
    if (procfs::read_proc_file_at(proc.get(), (name + "/status").c_str(), text) != 0) {
      return std::nullopt;
    }
    auto uids = procfs::parse_status_uids(text);
    if (!uids || (*uids)[0] != euid || (*uids)[1] != euid || (*uids)[2] != euid) {
      return std::nullopt;
    }
    auto stat = read_stat(proc.get(), name);
    if (!stat || (stat->flags & PF_KTHREAD) != 0 || stat->state == 'Z') return std::nullopt;
    return stat;
  }

  // Whether `suspect` is still the process that was examined, neither stopped nor ended.
  bool still_running(const WriterSuspect& suspect) const {
    auto stat = read_stat(proc.get(), std::to_string(suspect.pid));
    return stat && stat->start_time == suspect.start_time && stat->state != 'T' &&
           stat->state != 't' && stat->state != 'Z';
  }

  // Whether a descriptor of `pid` leads to `path` now.
  bool holds(int pid, const std::string& path) const {
    const std::string fd_dir = std::to_string(pid) + "/fd";
    UniqueFd fds(::openat(proc.get(), fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) return false;
    int fds_fd = fds.get();
    DIR* listing = ::fdopendir(fds.release());
    if (listing == nullptr) return false;
    bool found = false;
    std::string link;
    while (dirent* item = ::readdir(listing)) {
      if (item->d_name[0] == '.') continue;
      if (procfs::read_link_at(fds_fd, item->d_name, link) == 0 && link == path) {
        found = true;
        break;
      }
    }
    ::closedir(listing);
    return found;
  }

  // Looks again at the descriptors and working directory of `suspect`; true when one of them lies
  // below `folders` now. With `free`, also tells the two lowest descriptor numbers not in use.
  bool tie(WriterSuspect& suspect, const std::vector<std::string>& folders,
           std::array<int, 2>* free = nullptr) const {
    const std::string pid = std::to_string(suspect.pid);
    const std::string fd_dir = pid + "/fd";
    std::vector<int> used;
    UniqueFd fds(::openat(proc.get(), fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds) {
      int fds_fd = fds.get();
      if (DIR* listing = ::fdopendir(fds.release())) {
        std::string link;
        while (dirent* item = ::readdir(listing)) {
          if (item->d_name[0] == '.') continue;
          int number = -1;
          const char* end = item->d_name + std::strlen(item->d_name);
          if (std::from_chars(item->d_name, end, number).ptr == end) used.push_back(number);
          if (procfs::read_link_at(fds_fd, item->d_name, link) == 0 && link.starts_with('/') &&
              inside_any(link, folders)) {
            suspect.open_file = link;
            break;
          }
        }
        ::closedir(listing);
      }
    }
    if (free != nullptr) {
      std::sort(used.begin(), used.end());
      std::size_t found = 0;
      for (int n = 0; found < free->size(); ++n) {
        if (!std::binary_search(used.begin(), used.end(), n)) (*free)[found++] = n;
      }
    }
    std::string cwd;
    suspect.cwd_inside = procfs::read_link_at(proc.get(), (pid + "/cwd").c_str(), cwd) == 0 &&
                         inside_any(cwd, folders);

    return suspect.strong();
  }

  // Who it is: executable, arguments and the name to show. Read only for the processes named.
  void describe(WriterSuspect& suspect) const {
    const std::string pid = std::to_string(suspect.pid);
    std::optional<std::string> exe;
    std::string text;
    if (procfs::read_link_at(proc.get(), (pid + "/exe").c_str(), text) == 0) {
      constexpr std::string_view deleted = " (deleted)";
      if (std::string_view(text).ends_with(deleted)) text.resize(text.size() - deleted.size());
      exe = text;
      suspect.exe = text;
    }
    if (procfs::read_proc_file_at(proc.get(), (pid + "/cmdline").c_str(), text) == 0) {
      suspect.arguments = procfs::parse_cmdline(text);
    }
    suspect.name = procfs::process_name(suspect.name, exe, &suspect.arguments);
  }

  // The processes of `now` that wrote since `before` (every one, without it), examined against
  // `folders`: those tied first (an open file, then the working directory), each group by the
  // amount written, at most `limit`.
  std::vector<WriterSuspect> writers_since(
      const std::optional<std::unordered_map<int, std::uint64_t>>& before,
      const std::unordered_map<int, std::uint64_t>& now, const std::vector<std::string>& folders,
      std::size_t limit) const {
    const auto skip = spared();
    std::vector<WriterSuspect> found;
    for (const auto& [pid, written] : now) {
      if (skip.count(pid) != 0) continue;
      std::uint64_t growth = written;  // a process new since the first sample: all it wrote
      if (before) {
        auto earlier = before->find(pid);
        if (earlier != before->end() && earlier->second <= written)
          growth = written - earlier->second;
      }
      if (growth == 0) continue;
      WriterSuspect suspect;
      suspect.pid = pid;
      suspect.bytes_written = growth;
      suspect.write_count = written;
      if (examine(suspect, folders)) found.push_back(std::move(suspect));
    }
    std::sort(found.begin(), found.end(), [](const WriterSuspect& a, const WriterSuspect& b) {
      if (a.open_file.has_value() != b.open_file.has_value()) return a.open_file.has_value();
      if (a.cwd_inside != b.cwd_inside) return a.cwd_inside;
      if (a.bytes_written != b.bytes_written) return a.bytes_written > b.bytes_written;
      return a.pid < b.pid;
    });
    if (found.size() > limit) found.resize(limit);
    return found;
  }

  Options options;
  UniqueFd proc;
  unsigned euid = ::geteuid();
  int self = ::getpid();
  std::optional<std::unordered_map<int, std::uint64_t>> baseline;
  struct Kept {
    UniqueFd fd;
    std::uint64_t seen = 0;  // the generation of the last sample that read it
  };
  std::unordered_map<int, Kept> kept;
  std::uint64_t generation = 0;
  std::size_t kept_limit = 0;
};

WriterSearch::WriterSearch(Options options) : state_(std::make_unique<State>(std::move(options))) {
  state_->proc.reset(::open(state_->options.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A quarter of the descriptors this process may have, and no more than a desktop's processes
  // need: the rest are opened for each sample.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    state_->kept_limit = std::min<std::size_t>(MAX_KEPT_COUNTERS, limit.rlim_cur / 4);
  } else {
    state_->kept_limit = MAX_KEPT_COUNTERS;
  }
}

WriterSearch::~WriterSearch() = default;

void WriterSearch::sample() { state_->baseline = state_->counters(); }

void WriterSearch::rest() { state_->kept.clear(); }

std::vector<WriterSuspect> WriterSearch::find(const std::vector<std::string>& folders,
                                              std::size_t limit) {
  auto before = std::move(state_->baseline);
  sample();
  return state_->writers_since(before, *state_->baseline, folders, limit);
}

std::vector<WriterSuspect> WriterSearch::peek(const std::vector<std::string>& folders,
                                              std::size_t limit) {
  const auto now = state_->counters();
  return state_->writers_since(state_->baseline, now, folders, limit);
}

std::optional<WriterSuspect> WriterSearch::newest_tied(const std::vector<std::string>& folders,
                                                       std::uint64_t floor, bool against_sample) {
  auto& state = *state_;
  if (!state.proc) return std::nullopt;
  const auto* before = against_sample && state.baseline ? &*state.baseline : nullptr;
  // Start times are clock ticks since boot.
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t now_ticks = static_cast<std::uint64_t>(boot.tv_sec) * ticks +
                                  static_cast<std::uint64_t>(boot.tv_nsec) * ticks / 1000000000;
  const std::uint64_t young_ticks = static_cast<std::uint64_t>(YOUNG_PROCESS.count()) * ticks;
  // Down from the last pid handed out (threads take pids too, and a pid not in use costs one
  // failed open), over the NEWEST_SPAN latest; listing /proc costs more than that.
  std::vector<int> pids;
  std::string text;
  std::optional<int> last;
  if (procfs::read_proc_file_at(state.proc.get(), "sys/kernel/ns_last_pid", text) == 0) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    last = parse_pid(text.c_str());
  }
  if (last) {
    for (int pid = *last; pid > 1 && pid > *last - NEWEST_SPAN; --pid) pids.push_back(pid);
  } else {
    UniqueFd listing_fd(::openat(state.proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing_fd) return std::nullopt;
    DIR* listing = ::fdopendir(listing_fd.release());
    if (listing == nullptr) return std::nullopt;
    while (dirent* item = ::readdir(listing)) {
      if (auto pid = parse_pid(item->d_name)) pids.push_back(*pid);
    }
    ::closedir(listing);
    std::sort(pids.begin(), pids.end(), std::greater<>());
  }
  const auto skip = state.spared();
  for (int pid : pids) {
    if (pid == state.self || skip.count(pid) != 0) continue;
    auto written = state.write_count(pid);
    if (!written) continue;
    std::uint64_t growth = *written;
    bool measured = false;
    if (before != nullptr) {
      // One started since the first sample: all it wrote, as `find` counts it.
      if (auto earlier = before->find(pid); earlier != before->end()) {
        growth = earlier->second <= *written ? *written - earlier->second : 0;
      }
      measured = true;
    }
    if (growth < floor || growth == 0) continue;
    if (!measured) {
      // All it ever wrote: only for a process started lately.
      auto stat = read_stat(state.proc.get(), std::to_string(pid));
      if (!stat || stat->start_time + young_ticks < now_ticks) continue;
    }
    WriterSuspect suspect;
    suspect.pid = pid;
    suspect.bytes_written = measured ? growth : 0;
    suspect.write_count = *written;
    if (state.examine(suspect, folders) && suspect.strong() && !suspect.stopped) return suspect;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> WriterSearch::written_since(const WriterSuspect& suspect) {
  auto written = state_->write_count(suspect.pid);
  if (!written || !state_->still_running(suspect)) return std::nullopt;
  return *written > suspect.write_count ? *written - suspect.write_count : 0;
}

std::optional<WriterSearch::Io> WriterSearch::io_since(const WriterSuspect& suspect) {
  char buffer[1024];
  auto text = state_->io_text(suspect.pid, buffer);
  if (!text || !state_->still_running(suspect)) return std::nullopt;
  auto written = procfs::parse_io_write_count(*text);
  auto read = procfs::parse_io_read_count(*text);
  if (!written || !read) return std::nullopt;
  return Io{*written > suspect.write_count ? *written - suspect.write_count : 0, *read};
}

void WriterSearch::describe(WriterSuspect& suspect) { state_->describe(suspect); }

bool WriterSearch::holds(WriterSuspect& suspect, const std::string& path) {
  if (!state_->holds(suspect.pid, path)) return false;
  suspect.open_file = path;
  return true;
}

std::vector<WriterSuspect> WriterSearch::spawners(const WriterSuspect& worker) {
  constexpr int MAX_DEPTH = 4;
  std::vector<WriterSuspect> out;
  const auto spared = state_->spared();
  int pid = worker.parent;
  for (int depth = 0; depth < MAX_DEPTH && pid > 1 && spared.count(pid) == 0; ++depth) {
    auto stat = state_->own_process(pid);
    if (!stat || stat->pgrp != worker.group || stat->session == pid) break;
    WriterSuspect spawner;
    spawner.pid = pid;
    spawner.start_time = stat->start_time;
    spawner.name = stat->comm;
    spawner.parent = stat->ppid;
    spawner.group = stat->pgrp;
    spawner.session = stat->session;
    spawner.spawned = worker.pid;
    // A login shell ("-bash") is the user's own, whatever its group.
    std::string text;
    if (procfs::read_proc_file_at(state_->proc.get(), (std::to_string(pid) + "/cmdline").c_str(),
                                  text) == 0 &&
        text.starts_with('-')) {
      break;
    }
    out.push_back(std::move(spawner));
    pid = stat->ppid;
  }
  return out;
}

std::vector<WriterSuspect> WriterSearch::children(const WriterSuspect& spawner,
                                                  const std::vector<std::string>& folders) {
  std::vector<WriterSuspect> out;
  const std::string pid = std::to_string(spawner.pid);
  std::string text;
  if (procfs::read_file_at(state_->proc.get(), (pid + "/task/" + pid + "/children").c_str(),
                           text) != 0) {
    return out;
  }
  const auto spared = state_->spared();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string number = text.substr(pos, end - pos);
    pos = end + 1;
    auto child = procfs::parse_pid(number.c_str());
    if (!child || spared.count(*child) != 0) continue;
    WriterSuspect suspect;
    suspect.pid = *child;
    if (state_->examine(suspect, folders)) out.push_back(std::move(suspect));
  }
  return out;
}

std::vector<WriterSuspect> WriterSearch::tied_children(const WriterSuspect& spawner,
                                                       const std::string& path,
                                                       const std::vector<std::string>& folders) {
  auto out = children(spawner, folders);
  // That very file, or a file below the folders named as its work (the worker of the moment, the
  // one whose read was seen having ended): a child merely working below the folders is no proof.
  std::erase_if(out, [&](WriterSuspect& suspect) {
    if (state_->holds(suspect.pid, path)) {
      suspect.open_file = path;
      return false;
    }
    return !suspect.argument.has_value();
  });
  return out;
}

bool WriterSearch::group_to_signal(int group, const WriterSuspect& leader) {
  if (group <= 1 || group != leader.pid || group == ::getpgrp() || group == leader.session) {
    return false;
  }
  const auto spared = state_->spared();
  UniqueFd listing_fd(::openat(state_->proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return false;
  DIR* listing = ::fdopendir(listing_fd.release());
  if (listing == nullptr) return false;
  bool fine = true;
  std::string text;
  while (dirent* item = ::readdir(listing)) {
    auto pid = parse_pid(item->d_name);
    if (!pid) continue;
    auto stat = read_stat(state_->proc.get(), item->d_name);
    if (!stat || stat->pgrp != group) continue;
    if (spared.count(*pid) != 0 || !state_->own_process(*pid)) {
      fine = false;
      break;
    }
  }
  ::closedir(listing);
  return fine;
}

std::optional<std::size_t> WriterSearch::watch(std::vector<WriterSuspect>& suspects,
                                               const std::vector<std::string>& folders,
                                               std::chrono::steady_clock::time_point until) {
  // A full look (every descriptor, the working directory) now and then; in between, only the
  // links of the free descriptor numbers, one system call each.
  constexpr auto FULL_LOOK_EVERY = std::chrono::milliseconds(1);
  if (suspects.empty()) return std::nullopt;
  std::vector<std::array<int, 2>> free(suspects.size());
  std::vector<std::string> prefixes;
  for (const auto& suspect : suspects) prefixes.push_back(std::to_string(suspect.pid) + "/fd/");
  auto last_full = std::chrono::steady_clock::now() - FULL_LOOK_EVERY;
  std::string link;
  do {
    const auto now = std::chrono::steady_clock::now();
    const bool full = now - last_full >= FULL_LOOK_EVERY;
    if (full) last_full = now;
    for (std::size_t i = 0; i < suspects.size(); ++i) {
      if (full) {
        if (state_->tie(suspects[i], folders, &free[i])) return i;
        continue;
      }
      for (int number : free[i]) {
        const std::string name = prefixes[i] + std::to_string(number);
        if (procfs::read_link_at(state_->proc.get(), name.c_str(), link) == 0 &&
            link.starts_with('/') && inside_any(link, folders)) {
          suspects[i].open_file = link;
          return i;
        }
      }
    }
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

std::optional<std::string> signal_group(int group, std::uint64_t leader_start_time,
                                        ProcessSignal signal) {
  if (group <= 1 || group == ::getpgrp()) return error_text(EINVAL);
  if (leader_start_time != 0) {
    auto stat = read_stat(AT_FDCWD, "/proc/" + std::to_string(group));
    if (!stat || stat->start_time != leader_start_time || stat->pgrp != group) {
      return error_text(ESRCH);
    }
  }
  if (::kill(-group, signal_number(signal)) != 0) {
    return error_text(errno);
  }
  return std::nullopt;
}

std::optional<std::string> signal_process(int pid, std::uint64_t start_time, ProcessSignal signal) {
  // 0 and negative numbers address process groups; 1 and this process are never stopped.
  if (pid <= 1 || pid == ::getpid()) return error_text(EINVAL);
  const int number = signal_number(signal);
  auto same_process = [&] {
    if (start_time == 0) return true;
    auto stat = read_stat(AT_FDCWD, "/proc/" + std::to_string(pid));
    return stat && stat->start_time == start_time;
  };
  UniqueFd handle(procfs::pidfd_open(pid));
  if (!handle) {
    if (errno != ENOSYS) return error_text(errno);
    // No pidfds in this kernel: the start time is checked right before the signal.
    if (!same_process()) return error_text(ESRCH);
    if (::kill(pid, number) != 0) return error_text(errno);
    return std::nullopt;
  }
  // The pidfd holds whichever process had the pid when it was opened: make sure it is still the
  // one that was examined.
  if (!same_process()) return error_text(ESRCH);
  if (procfs::pidfd_send_signal(handle.get(), number) != 0) return error_text(errno);
  return std::nullopt;
}

}  // namespace platform
