// What one process costs the machine right now: its resident memory and the CPU time it has used,
// read from the system's process accounting (/proc on Linux, proc_pidinfo on macOS).
//
// Readings never change the process they describe and need no rights beyond those to read its
// accounting (any process of the same user; other users' where the system shows them).
//
// Threads: safe from any thread; each call reads afresh and keeps nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

struct ProcessUsage {
  std::uint64_t resident_bytes = 0;
  // User plus system time of every thread since the process started.
  std::chrono::nanoseconds cpu_time{0};
  // Wall-clock time since the process started.
  std::chrono::nanoseconds elapsed{0};
};

// The figures of process `pid`; nullopt when it does not exist or its accounting cannot be read.
std::optional<ProcessUsage> process_usage(int pid);

// The figures of the calling process.
std::optional<ProcessUsage> own_process_usage();

// The CPU time used per wall-clock time over the process's whole life, in percent of one core
// (as ps(1) reports it); 0 for a process younger than a millisecond.
inline double lifetime_cpu_percent(const ProcessUsage& usage) {
  if (usage.elapsed < std::chrono::milliseconds(1)) return 0.0;
  return 100.0 * static_cast<double>(usage.cpu_time.count()) /
         static_cast<double>(usage.elapsed.count());
}

}  // namespace platform
