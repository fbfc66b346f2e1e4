#include "platform/process_table.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/linux/proc_io.h"
#include "platform/linux/procfs.h"
#include "platform/posix/user_names.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using procfs::UniqueFd;

using procfs::parse_pid;

using procfs::pidfd_open;
using procfs::pidfd_send_signal;

bool vanished(int error) { return error == ENOENT || error == ESRCH; }

std::string pid_text(int pid) { return std::to_string(pid); }

// Socket inode -> position of its first entry in the socket table. Open addressing over a flat
// array: a pass looks up every socket descriptor of every process here, thousands of times, and
// builds the index afresh each time.
class InodeIndex {
 public:
  void reset(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  // False when the inode is in already (its first position stays).
  bool insert(std::uint64_t inode, std::uint32_t position) {
    for (std::size_t i = slot_of(inode);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.inode == inode) return false;
      if (slot.inode == 0) {
        slot = {inode, position};
        return true;
      }
    }
  }
  const std::uint32_t* find(std::uint64_t inode) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(inode);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.inode == inode) return &slot.position;
      if (slot.inode == 0) return nullptr;
    }
  }

 private:
  struct Slot {
    std::uint64_t inode = 0;  // 0: free (no socket of the table has inode 0)
    std::uint32_t position = 0;
  };
  std::size_t slot_of(std::uint64_t inode) const {
    inode ^= inode >> 33;
    inode *= 0xff51afd7ed558ccdULL;
    inode ^= inode >> 33;
    return static_cast<std::size_t>(inode) & mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The kernel's pidfd query (Linux 6.13 on; the C library's headers may predate it): its first
// version, which has the credentials.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::uint32_t spare0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long PIDFD_GET_INFO_V0 = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t PIDFD_INFO_CREDS_BIT = 1u << 1;

// The real uid of `pid` from its pidfd, which costs a fraction of generating the whole status
// text for that one number. 0 or the errno of the failure (ENOTTY: the kernel has no such
// query).
int real_uid_by_pidfd(int pid, unsigned& uid) {
  UniqueFd handle(pidfd_open(pid));
  if (!handle) return errno;
  PidfdInfo info{};
  info.mask = PIDFD_INFO_CREDS_BIT;
  if (::ioctl(handle.get(), PIDFD_GET_INFO_V0, &info) != 0) return errno;
  if (!(info.mask & PIDFD_INFO_CREDS_BIT)) return ENOTTY;
  uid = info.ruid;
  return 0;
}

struct CpuMark {
  std::uint64_t start_time;
  std::uint64_t ticks;
  Clock::time_point seen;
};

// What tells a directory of /proc from a later one: its inode, owner and times (and for the
// descriptor directory its size, which the kernel reports as the number of open descriptors).
struct DirMark {
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static DirMark of(const struct stat& st) {
    return {st.st_ino, st.st_uid, st.st_gid, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const DirMark& o) const {
    return inode == o.inode && uid == o.uid && gid == o.gid && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// What a pass read of one process, kept for the next pass: a process that is still the same one
// (same start time, command name, executable and /proc directory, so no exec and no change of
// credentials) keeps its executable, user and arguments; one whose descriptor directory is also
// unchanged, while no socket appeared that it may hold, keeps its sockets.
struct Known {
  bool valid = false;  // read in full (not a zombie, not gone)
  std::uint64_t start_time = 0;
  std::string comm;
  DirMark dir;
  std::optional<std::string> exe;
  std::optional<std::string> username;
  std::optional<std::vector<std::string>> arguments;
  bool fds_known = false;  // the descriptors were read, and `inodes` holds their sockets
  DirMark fds;
  std::vector<std::uint64_t> inodes;  // sockets of the table held, by inode
};

}  // namespace

struct ProcessTable::State {
  explicit State(Options o)
      : options(std::move(o)), sockets({options.proc_root, options.use_netlink}) {
    long ticks = ::sysconf(_SC_CLK_TCK);
    ticks_per_second = ticks > 0 ? static_cast<double>(ticks) : 100.0;
  }

  Options options;
  SocketTable sockets;
  double ticks_per_second;
  std::unordered_map<int, CpuMark> cpu;  // pid -> counters of the previous pass
  std::unordered_map<int, Known> known;  // pid -> what the previous pass read
  // Inodes of the previous pass's socket table: a socket not among them is new, and its owner
  // has to be found among the processes that may hold it.
  InodeIndex table_inodes;
  std::optional<Clock::time_point> last_full_pass;
  UserNames users;   // for the life of the table
  bool no_pidfd_info = false;  // the kernel has no pidfd query: the uid comes from status
  std::string text;  // reused read buffer
  std::vector<std::uint64_t> entries = std::vector<std::uint64_t>(4096);  // getdents64 buffer
};

ProcessTable::ProcessTable(Options options) : state_(std::make_unique<State>(std::move(options))) {}
ProcessTable::~ProcessTable() = default;

ProcessSnapshot ProcessTable::scan(Clock::time_point now) {
  State& st = *state_;
  ProcessSnapshot snapshot;
  snapshot.taken = now;
  try {
    snapshot.sockets = st.sockets.read();
  } catch (const std::system_error& e) {
    // The processes are still worth a look without their sockets.
    snapshot.socket_failure = e;
  }

  // Socket inode -> position in the table, so that each descriptor is one lookup; and the
  // sockets new since the previous pass (marked at their first position), whose owners are
  // searched for below.
  InodeIndex by_inode;
  std::vector<char> unowned_new;
  std::size_t unowned = 0;
  if (snapshot.sockets) {
    by_inode.reset(snapshot.sockets->size());
    unowned_new.assign(snapshot.sockets->size(), 0);
    for (std::uint32_t i = 0; i < snapshot.sockets->size(); ++i) {
      auto inode = (*snapshot.sockets)[i].inode;
      if (inode != 0 && by_inode.insert(inode, i) && !st.table_inodes.find(inode)) {
        unowned_new[i] = 1;
        ++unowned;
      }
    }
  }

  UniqueFd root(::open(st.options.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open " + st.options.proc_root.string());
  }
  std::vector<int> pids;
  pids.reserve(st.known.size() + 64);
  {
    // dup() would drop close-on-exec; F_DUPFD_CLOEXEC keeps the copy out of any exec.
    DIR* dir = ::fdopendir(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot list processes");
    while (dirent* entry = ::readdir(dir)) {
      if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());

  std::unordered_map<int, CpuMark> cpu;
  cpu.reserve(pids.size());
  snapshot.processes.reserve(pids.size());

  // Only the kernel's own tree tells an unchanged process by its directories (a fixture tree on
  // a disk file system may show a rewritten directory with the old inode and times).
  struct statfs root_fs {};
  const bool kernel_tree =
      ::fstatfs(root.get(), &root_fs) == 0 && root_fs.f_type == PROC_SUPER_MAGIC;
  const bool full = !kernel_tree || !st.last_full_pass ||
                    st.options.full_pass_interval.count() <= 0 ||
                    now - *st.last_full_pass >= st.options.full_pass_interval;
  if (full) st.last_full_pass = now;

  // The sockets among a process's descriptors, as table positions; false when the descriptor
  // directory cannot be read (`error` then says why). The directory is read straight into a
  // reused buffer and each link into one on the stack: with thousands of descriptors a pass,
  // every system call and allocation per descriptor shows. `count` is the number of open
  // descriptors the kernel reported for the directory (0: unknown); on the kernel's tree a
  // read that did not fill the buffer and listed that many needs no further empty read.
  auto walk_descriptors = [&](int dir, std::vector<std::uint32_t>& held, int& error,
                              off_t count) {
    held.clear();
    UniqueFd fds(::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) {
      error = errno;
      return false;
    }
    if (!snapshot.sockets) return false;
    char* buffer = reinterpret_cast<char*>(st.entries.data());
    const std::size_t size = st.entries.size() * sizeof(std::uint64_t);
    off_t listed = 0;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fds.get(), buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // what was listed so far stands, as a directory read that broke off
      }
      if (n == 0) break;
      for (long offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        if (entry->d_name[0] == '.') continue;
        ++listed;
        char link[64];  // "socket:[" and a 64-bit number fit; a longer link is no socket
        const ssize_t length = ::readlinkat(fds.get(), entry->d_name, link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) continue;
        auto inode =
            procfs::parse_socket_link(std::string_view(link, static_cast<std::size_t>(length)));
        if (!inode) continue;
        if (const std::uint32_t* found = by_inode.find(*inode)) {
          held.push_back(*found);
          if (unowned_new[*found]) {
            unowned_new[*found] = 0;
            --unowned;
          }
        }
      }
      if (kernel_tree && count > 0 && listed >= count &&
          static_cast<std::size_t>(n) + 1024 <= size) {
        break;
      }
    }
    return true;
  };

  // Per process yielded: what the next pass may keep, and the sockets held (table positions)
  // where they are known.
  std::vector<Known> marks;
  std::vector<std::optional<std::vector<std::uint32_t>>> holdings;
  std::vector<std::size_t> kept_descriptors;  // processes whose sockets came from the last pass
  marks.reserve(pids.size());
  holdings.reserve(pids.size());
  auto yield = [&](ProcessInfo&& info, Known&& mark,
                   std::optional<std::vector<std::uint32_t>>&& held) {
    snapshot.processes.push_back(std::move(info));
    marks.push_back(std::move(mark));
    holdings.push_back(std::move(held));
  };

  for (int pid : pids) {
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
    UniqueFd dir(::openat(root.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;  // gone since the listing
    if (procfs::read_proc_file_at(dir.get(), "stat", st.text) != 0) continue;
    ProcessInfo info;
    info.pid = pid;
    auto stat = procfs::parse_stat(st.text);
    if (!stat) {
      info.examinable = false;
      yield(std::move(info), {}, std::nullopt);
      continue;
    }
    info.start_time = stat->start_time;
    if (stat->state == 'Z' || stat->state == 'X') {
      info.name = stat->comm;
      info.examinable = false;
      yield(std::move(info), {}, std::nullopt);
      continue;
    }

    // CPU share since the previous pass; 0 for a process not seen then (or a new one that
    // took over the pid).
    const std::uint64_t ticks = stat->utime + stat->stime;
    double percent = 0.0;
    if (auto prev = st.cpu.find(pid); prev != st.cpu.end() &&
                                      prev->second.start_time == stat->start_time &&
                                      ticks >= prev->second.ticks) {
      double seconds = std::chrono::duration<double>(now - prev->second.seen).count();
      if (seconds > 0) {
        percent =
            static_cast<double>(ticks - prev->second.ticks) / st.ticks_per_second / seconds * 100.0;
      }
    }
    info.cpu_percent = percent;
    cpu.emplace(pid, CpuMark{stat->start_time, ticks, now});

    bool gone = false;
    Known mark;
    mark.valid = true;
    mark.start_time = stat->start_time;
    mark.comm = stat->comm;
    struct stat dir_stat {};
    const bool dir_marked = ::fstat(dir.get(), &dir_stat) == 0;
    if (dir_marked) mark.dir = DirMark::of(dir_stat);
    // The executable is read every pass: an exec of a program of the same name changes neither
    // the start time nor the command name.
    std::string exe;
    const bool exe_read = procfs::read_link_at(dir.get(), "exe", exe) == 0;
    const Known* earlier = nullptr;
    if (auto it = st.known.find(pid); !full && dir_marked && it != st.known.end() &&
                                      it->second.start_time == mark.start_time &&
                                      it->second.comm == mark.comm && it->second.dir == mark.dir &&
                                      (exe_read ? it->second.exe == exe : !it->second.exe)) {
      earlier = &it->second;
    }

    if (earlier) {
      info.exe = earlier->exe;
      info.username = earlier->username;
      info.arguments = earlier->arguments;
    } else {
      if (exe_read) info.exe = std::move(exe);

      // The real uid. The pidfd may name a later process that took over the pid only when this
      // one has ended: the read of cmdline through `dir` below then fails and marks it gone.
      unsigned uid = 0;
      int error = ENOTTY;
      if (kernel_tree && !st.no_pidfd_info) {
        error = real_uid_by_pidfd(pid, uid);
        if (error == ENOTTY || error == ENOSYS) st.no_pidfd_info = true;
      }
      if (error == 0) {
        info.username = st.users.name(uid);
      } else if (!vanished(error)) {
        error = procfs::read_proc_file_at(dir.get(), "status", st.text);
        if (error == 0) {
          if (auto real = procfs::parse_status_real_uid(st.text)) {
            info.username = st.users.name(*real);
          }
        }
      }
      if (error != 0) gone = gone || vanished(error);

      error = procfs::read_proc_file_at(dir.get(), "cmdline", st.text);
      if (error == 0) {
        info.arguments = procfs::parse_cmdline(st.text);
      } else {
        gone = gone || vanished(error);
      }
    }

    // The descriptors: every socket among them, joined to the table by inode. Those of a
    // process whose descriptor directory is as the last pass left it are taken from that pass
    // for now; the search for the owners of new sockets below may still walk them.
    std::optional<std::vector<std::uint32_t>> held;
    struct stat fds_stat {};
    const bool fds_marked = ::fstatat(dir.get(), "fd", &fds_stat, 0) == 0;
    if (fds_marked) mark.fds = DirMark::of(fds_stat);
    if (snapshot.sockets && earlier && earlier->fds_known && fds_marked &&
        earlier->fds == mark.fds) {
      held.emplace();
      for (auto inode : earlier->inodes) {
        if (const std::uint32_t* found = by_inode.find(inode)) held->push_back(*found);
      }
      mark.fds_known = true;
      kept_descriptors.push_back(snapshot.processes.size());
    } else {
      std::vector<std::uint32_t> walked;
      int error = 0;
      if (walk_descriptors(dir.get(), walked, error, fds_marked ? fds_stat.st_size : 0)) {
        held = std::move(walked);
        mark.fds_known = fds_marked;
      } else if (error != 0) {
        gone = gone || vanished(error);
      }
    }

    info.name =
        procfs::process_name(stat->comm, info.exe, info.arguments ? &*info.arguments : nullptr);
    info.examinable = !gone;
    mark.exe = info.exe;
    mark.username = info.username;
    mark.arguments = info.arguments;
    if (gone) mark = {};
    yield(std::move(info), std::move(mark), std::move(held));
  }
  st.cpu = std::move(cpu);

  // A new socket that no walked process holds belongs to a process whose descriptor directory
  // looks unchanged (it closed one socket and opened another, say): those are walked, in pid
  // order, until every new socket has its owner.
  for (std::size_t i : kept_descriptors) {
    if (unowned == 0) break;
    UniqueFd dir(::openat(root.get(), pid_text(snapshot.processes[i].pid).c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::uint32_t> walked;
    int error = 0;
    if (dir && walk_descriptors(dir.get(), walked, error, 0)) {
      holdings[i] = std::move(walked);
    } else {
      // Gone meanwhile: what the last pass saw is all there is.
      marks[i].fds_known = false;
    }
  }

  // (table position, owner pid) of every socket some process holds.
  std::vector<std::pair<std::uint32_t, int>> owned;
  st.known.clear();
  for (std::size_t i = 0; i < snapshot.processes.size(); ++i) {
    ProcessInfo& info = snapshot.processes[i];
    Known& mark = marks[i];
    if (auto& held = holdings[i]) {
      // In table order, each socket once however many descriptors hold it.
      std::sort(held->begin(), held->end());
      held->erase(std::unique(held->begin(), held->end()), held->end());
      std::vector<Socket> connections;
      connections.reserve(held->size());
      mark.inodes.clear();
      mark.inodes.reserve(held->size());
      for (auto index : *held) {
        connections.push_back((*snapshot.sockets)[index]);
        connections.back().pid = info.pid;
        owned.emplace_back(index, info.pid);
        mark.inodes.push_back(connections.back().inode);
      }
      info.connections = std::move(connections);
    } else {
      mark.fds_known = false;
    }
    if (info.examinable && mark.valid) st.known.emplace(info.pid, std::move(mark));
  }
  // Without a table nothing is known of the sockets (the index is empty): the next pass
  // searches for all of them.
  st.table_inodes = std::move(by_inode);

  // The table with owners: each socket once per process holding it, or once with pid 0.
  if (snapshot.sockets && !owned.empty()) {
    std::stable_sort(owned.begin(), owned.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // In place, from the back: an entry with k holders becomes k entries, so every entry moves
    // at most once, and where no socket has a second holder nothing moves or is copied.
    std::vector<Socket>& table = *snapshot.sockets;
    const std::size_t size = table.size();
    std::size_t total = size;
    for (std::size_t o = 1; o < owned.size(); ++o) {
      if (owned[o].first == owned[o - 1].first) ++total;
    }
    table.resize(total);
    std::size_t write = total;
    std::size_t next = owned.size();  // owners of the entries below are owned[0, next)
    for (std::size_t i = size; i-- > 0;) {
      std::size_t first = next;
      while (first > 0 && owned[first - 1].first == i) --first;
      for (std::size_t h = next; h > first + 1;) {  // the second holder on: copies
        table[--write] = table[i];
        table[write].pid = owned[--h].second;
      }
      if (--write != i) table[write] = std::move(table[i]);
      if (first < next) table[write].pid = owned[first].second;
      next = first;
    }
  }
  return snapshot;
}

std::optional<std::string> ProcessTable::process_name(int pid) const {
  if (pid <= 0) return std::nullopt;
  UniqueFd dir(::open((state_->options.proc_root / pid_text(pid)).c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  std::string text;
  if (procfs::read_file_at(dir.get(), "stat", text) != 0) return std::nullopt;
  auto stat = procfs::parse_stat(text);
  if (!stat) return std::nullopt;
  if (stat->comm.size() < 15) return stat->comm;
  std::optional<std::string> exe;
  std::string link;
  if (procfs::read_link_at(dir.get(), "exe", link) == 0) exe = std::move(link);
  std::vector<std::string> arguments;
  if (procfs::read_file_at(dir.get(), "cmdline", text) == 0) {
    arguments = procfs::parse_cmdline(text);
  }
  return procfs::process_name(stat->comm, exe, &arguments);
}

namespace {

std::string error_text(int error) { return std::system_category().message(error); }

// The start time of the process now at `pid`, or nullopt when there is none.
std::optional<std::uint64_t> current_start_time(int pid) {
  std::string text;
  if (procfs::read_file_at(AT_FDCWD, ("/proc/" + pid_text(pid) + "/stat").c_str(), text) != 0) {
    return std::nullopt;
  }
  auto stat = procfs::parse_stat(text);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

bool has_ended(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string text;
  if (procfs::read_file_at(AT_FDCWD, ("/proc/" + pid_text(pid) + "/stat").c_str(), text) != 0) {
    return true;
  }
  auto stat = procfs::parse_stat(text);
  return stat && (stat->state == 'Z' || stat->state == 'X');
}

// Kernels without pidfds: plain signals by pid, and polling for the end.
KillResult kill_by_pid(int pid, std::chrono::milliseconds grace) {
  if (::kill(pid, SIGTERM) != 0) return {false, error_text(errno)};
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (has_ended(pid)) return {true, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (has_ended(pid)) return {true, {}};
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return {false, error_text(errno)};
  return {true, {}};
}

}  // namespace

KillResult kill_process(int pid, std::uint64_t start_time, std::chrono::milliseconds grace) {
  // 0 and negative numbers address process groups: never that.
  if (pid <= 0) return {false, error_text(EINVAL)};
  UniqueFd handle(pidfd_open(pid));
  if (!handle) {
    if (errno == ENOSYS) {
      if (start_time != 0 && current_start_time(pid) != start_time) {
        return {false, error_text(ESRCH)};
      }
      return kill_by_pid(pid, grace);
    }
    return {false, error_text(errno)};
  }
  // The pidfd holds whichever process had the pid when it was opened; make sure that is still
  // the one the caller saw.
  if (start_time != 0 && current_start_time(pid) != start_time) return {false, error_text(ESRCH)};
  if (pidfd_send_signal(handle.get(), SIGTERM) != 0) {
    return {false, error_text(errno)};
  }
  auto deadline = Clock::now() + grace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd waiter{handle.get(), POLLIN, 0};
    int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
    if (ready > 0) return {true, {}};  // it has ended
    if (ready < 0 && errno != EINTR) break;
  }
  // Still running after the grace time: no further wait. A process that ended just now counts
  // as killed.
  if (pidfd_send_signal(handle.get(), SIGKILL) != 0 && errno != ESRCH) {
    return {false, error_text(errno)};
  }
  return {true, {}};
}

}  // namespace platform
