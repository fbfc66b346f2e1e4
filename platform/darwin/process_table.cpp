// The process table on macOS, through libproc: `proc_listallpids` for the pids,
// `proc_pidinfo(PROC_PIDTASKALLINFO)` for name, user, state, start and CPU times (falling back to
// PROC_PIDTBSDINFO where the task's counters are refused), `proc_pidpath` for the executable,
// KERN_PROCARGS2 for the arguments and libproc_sockets.h for the sockets.
//
// `start_time` is the process's start in microseconds since the epoch (the kernel's
// pbi_start_tvsec/usec): with the pid it tells one process from a later one with the same pid.
// The socket table of a pass holds the sockets of the processes whose descriptors this user may
// list, each once per owning process; see libproc_sockets.h.
#include "platform/process_table.h"

#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>  // SZOMB
#include <sys/proc_info.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/darwin/libproc_sockets.h"
#include "platform/darwin/mach_time.h"
#include "platform/darwin/process_arguments.h"
#include "platform/posix/user_names.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct CpuMark {
  std::uint64_t start_time;
  std::chrono::nanoseconds cpu;
  Clock::time_point seen;
};

std::uint64_t start_of(const proc_bsdinfo& bsd) {
  return static_cast<std::uint64_t>(bsd.pbi_start_tvsec) * 1000000u +
         static_cast<std::uint64_t>(bsd.pbi_start_tvusec);
}

std::string name_of(const proc_bsdinfo& bsd) {
  // pbi_name holds up to 32 characters of the name, pbi_comm up to 16.
  if (bsd.pbi_name[0] != '\0') {
    return std::string(bsd.pbi_name, ::strnlen(bsd.pbi_name, sizeof bsd.pbi_name));
  }
  return std::string(bsd.pbi_comm, ::strnlen(bsd.pbi_comm, sizeof bsd.pbi_comm));
}

std::optional<proc_bsdinfo> bsd_info(int pid) {
  proc_bsdinfo bsd{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != static_cast<int>(sizeof bsd)) {
    return std::nullopt;
  }
  return bsd;
}

std::optional<std::string> executable_of(int pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (::proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  return std::string(path);
}

std::string error_text(int error) { return std::system_category().message(error); }

}  // namespace

struct ProcessTable::State {
  std::unordered_map<int, CpuMark> cpu;  // pid -> counters of the previous pass
  UserNames users;                       // for the life of the table
};

ProcessTable::ProcessTable(Options) : state_(std::make_unique<State>()) {}
ProcessTable::~ProcessTable() = default;

ProcessSnapshot ProcessTable::scan(Clock::time_point now) {
  State& st = *state_;
  ProcessSnapshot snapshot;
  snapshot.taken = now;
  const std::vector<int> pids = darwin::all_pids();
  std::unordered_map<int, CpuMark> cpu;
  cpu.reserve(pids.size());
  std::vector<Socket> sockets;
  snapshot.processes.reserve(pids.size());

  for (int pid : pids) {
    ProcessInfo info;
    info.pid = pid;
    proc_taskallinfo all{};
    const bool task = ::proc_pidinfo(pid, PROC_PIDTASKALLINFO, 0, &all, sizeof all) ==
                      static_cast<int>(sizeof all);
    std::optional<proc_bsdinfo> bsd = task ? std::optional<proc_bsdinfo>(all.pbsd) : bsd_info(pid);
    if (!bsd) continue;  // gone since the listing
    info.start_time = start_of(*bsd);
    info.name = name_of(*bsd);
    if (bsd->pbi_status == SZOMB) {
      info.examinable = false;
      snapshot.processes.push_back(std::move(info));
      continue;
    }
    info.username = st.users.name(bsd->pbi_ruid);
    if (task) {
      const auto used =
          darwin::mach_to_nanoseconds(all.ptinfo.pti_total_user + all.ptinfo.pti_total_system);
      double percent = 0.0;
      if (auto prev = st.cpu.find(pid); prev != st.cpu.end() &&
                                        prev->second.start_time == info.start_time &&
                                        used >= prev->second.cpu) {
        const double seconds = std::chrono::duration<double>(now - prev->second.seen).count();
        if (seconds > 0) {
          percent =
              std::chrono::duration<double>(used - prev->second.cpu).count() / seconds * 100.0;
        }
      }
      info.cpu_percent = percent;
      cpu.emplace(pid, CpuMark{info.start_time, used, now});
    }
    info.exe = executable_of(pid);
    info.arguments = darwin::process_arguments(pid);
    if (auto held = darwin::process_sockets(pid)) {
      sockets.insert(sockets.end(), held->begin(), held->end());
      info.connections = std::move(*held);
    }
    // Still the same process after all that was read about it.
    const auto after = bsd_info(pid);
    info.examinable = after && start_of(*after) == info.start_time && after->pbi_status != SZOMB;
    snapshot.processes.push_back(std::move(info));
  }
  st.cpu = std::move(cpu);
  snapshot.sockets = std::move(sockets);
  return snapshot;
}

std::optional<std::string> ProcessTable::process_name(int pid) const {
  if (pid <= 0) return std::nullopt;
  const auto bsd = bsd_info(pid);
  if (!bsd) return std::nullopt;
  return name_of(*bsd);
}

namespace {

bool has_ended(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto bsd = bsd_info(pid);
  return !bsd || bsd->pbi_status == SZOMB;
}

}  // namespace

// macOS has no process descriptors: the start time, read again just before each signal, keeps a
// pid reused meanwhile from being signalled (a small window remains between read and signal).
KillResult kill_process(int pid, std::uint64_t start_time, std::chrono::milliseconds grace) {
  // 0 and negative numbers address process groups: never that.
  if (pid <= 0) return {false, error_text(EINVAL)};
  auto same = [&] {
    if (start_time == 0) return true;
    const auto bsd = bsd_info(pid);
    return bsd && start_of(*bsd) == start_time;
  };
  if (!same()) return {false, error_text(ESRCH)};
  if (::kill(pid, SIGTERM) != 0) return {false, error_text(errno)};
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (has_ended(pid)) return {true, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (has_ended(pid) || !same()) return {true, {}};
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return {false, error_text(errno)};
  return {true, {}};
}

}  // namespace platform
