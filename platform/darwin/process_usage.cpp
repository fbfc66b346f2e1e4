#include "platform/process_usage.h"

#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

// The task's CPU times are in Mach absolute-time units, which are nanoseconds only on Intel.
std::chrono::nanoseconds mach_to_nanoseconds(std::uint64_t units) {
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t info{};
    if (mach_timebase_info(&info) != KERN_SUCCESS || info.denom == 0) info = {1, 1};
    return info;
  }();
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(units) * timebase.numer / timebase.denom;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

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
  usage.elapsed = std::max(std::chrono::nanoseconds(0),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(wall - started));
  return usage;
}

std::optional<ProcessUsage> own_process_usage() { return process_usage(::getpid()); }

}  // namespace platform
