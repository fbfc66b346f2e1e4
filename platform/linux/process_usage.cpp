/*
 * Reports a process's resident memory, CPU time and age, read from its /proc stat and statm files.
 * read_usage reads stat and then statm from one /proc directory. It turns clock ticks into
 * nanoseconds using the system tick rate and pages into bytes using the page size, and it measures
 * age against CLOCK_BOOTTIME. process_usage rejects pids of zero or below before building
 * /proc/<pid>, and own_process_usage reads /proc/self. Any failed read, parse or sysconf query
 * gives nullopt, never a partial result.
 */
#include "platform/process_usage.h"

#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/linux/proc_io.h"
#include "platform/linux/procfs.h"

namespace platform {
namespace {

std::optional<ProcessUsage> read_usage(const std::string& dir) {
  std::string text;
  if (procfs::read_file_at(AT_FDCWD, (dir + "/stat").c_str(), text, 1 << 16,
                           procfs::End::SHORT_READ) != 0) {
    return std::nullopt;
  }
  const auto stat = procfs::parse_stat(text);
  if (!stat) return std::nullopt;
  if (procfs::read_file_at(AT_FDCWD, (dir + "/statm").c_str(), text, 4096,
                           procfs::End::SHORT_READ) != 0) {
    return std::nullopt;
  }
  const auto pages = procfs::parse_statm_resident_pages(text);
  if (!pages) return std::nullopt;

  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (ticks_per_second <= 0 || page_size <= 0) return std::nullopt;
  // Whole seconds and the remainder are converted apart, so n * 1e9 never has to fit at once: with
  // 100 ticks a second, n = 250 gives 2 s plus 50 * 1e9 / 100 = 0.5 s.
  const auto ticks = [ticks_per_second](std::uint64_t n) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(n / ticks_per_second) * 1000000000 +
                                    static_cast<std::int64_t>(n % ticks_per_second) * 1000000000 /
                                        ticks_per_second);
  };
  // The start time counts clock ticks since boot, suspended time included.
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);

  ProcessUsage usage;
  // For example, 3000 resident pages of 4096 bytes give 12288000 bytes.
  usage.resident_bytes = *pages * static_cast<std::uint64_t>(page_size);
  usage.cpu_time = ticks(stat->utime + stat->stime);
  // Clamped at zero, so a start time read as later than the boot clock gives an age of 0 rather
  // than a negative one.
  usage.elapsed = std::max(std::chrono::nanoseconds(0), since_boot - ticks(stat->start_time));
  return usage;
}

}  // namespace

std::optional<ProcessUsage> process_usage(int pid) {
  if (pid <= 0) return std::nullopt;
  return read_usage("/proc/" + std::to_string(pid));
}

std::optional<ProcessUsage> own_process_usage() { return read_usage("/proc/self"); }

}  // namespace platform
