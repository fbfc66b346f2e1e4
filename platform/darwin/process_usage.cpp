/*
 * Reports a process's resident memory, CPU time and time since start on macOS. libproc supplies
 * the task counters and, in a second call, the BSD start time, which is then subtracted from the
 * current wall clock. Any failed or short call gives nullopt.
 */
#include "platform/process_usage.h"

#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/darwin/mach_time.h"

namespace platform {

using darwin::mach_to_nanoseconds;

std::optional<ProcessUsage> process_usage(int pid) {
  if (pid <= 0) return std::nullopt;
  proc_taskinfo task{};
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, sizeof task) != sizeof task) {
    return std::nullopt;
  }
  proc_bsdinfo bsd{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != sizeof bsd) {
    return std::nullopt;
  }
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const auto started =
      std::chrono::seconds(bsd.pbi_start_tvsec) + std::chrono::microseconds(bsd.pbi_start_tvusec);
  const auto wall = std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_usec);

  ProcessUsage usage;
  usage.resident_bytes = task.pti_resident_size;
  usage.cpu_time = mach_to_nanoseconds(task.pti_total_user + task.pti_total_system);
  // Clamped at zero so that a wall clock set back before the recorded start gives no negative
  // elapsed time.
  usage.elapsed = std::max(std::chrono::nanoseconds(0),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(wall - started));
  return usage;
}

std::optional<ProcessUsage> own_process_usage() { return process_usage(::getpid()); }

}  // namespace platform
