// Mach absolute-time units, in which macOS reports a task's CPU times: nanoseconds only on Intel.
#pragma once

#include <mach/mach_time.h>

#include <chrono>
#include <cstdint>

namespace platform::darwin {

inline std::chrono::nanoseconds mach_to_nanoseconds(std::uint64_t units) {
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t info{};
    if (mach_timebase_info(&info) != KERN_SUCCESS || info.denom == 0) info = {1, 1};
    return info;
  }();
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(units) * timebase.numer / timebase.denom;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace platform::darwin
