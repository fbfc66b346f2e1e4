// The resource budget the agent keeps itself: once a minute the runtime hands it a reading of the
// agent's own resident memory and CPU time. Resident memory over the memory limit, or CPU time
// above the CPU limit (percent of one core) averaged over the CPU window, starts an episode:
// one WARNING with the figures and the largest holders the parts can name (blocklists, the
// alert and event buffers). Each of the two limits has its own episodes. An episode ends with
// one INFO line once its figure is back at or below nine tenths of its limit, so a figure that
// hovers at the limit does not log every minute.
//
// The CPU average is judged only once readings span the whole window: the feed load at start-up
// is allowed its burst. A failed reading is skipped (DEBUG) and leaves the episodes as they are.
//
// An idle check costs one reading (two small /proc files on Linux) and a few comparisons; the
// holders are asked for only when a WARNING is written.
//
// Threads: `check` runs on one thread at a time (the loop thread); the holders' callback is
// called on that thread and must only read sizes that are cheap and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "platform/process_usage.h"

namespace agent {

inline constexpr std::chrono::seconds RESOURCE_CHECK_PERIOD{60};

struct ResourceLimits {
  std::uint64_t resident_bytes = 200ull * 1024 * 1024;
  double cpu_percent = 25.0;  // of one core
  std::chrono::seconds cpu_window{300};
};

// What a part holds, for the WARNING: "blocklists: 1234567 entries".
struct ResourceHolder {
  std::string name;
  std::uint64_t amount = 0;
  std::string unit;  // "entries", "alerts", "events"
};

class ResourceBudget {
 public:
  using Reading = std::function<std::optional<platform::ProcessUsage>()>;
  using Holders = std::function<std::vector<ResourceHolder>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The defaults read the calling process and the steady clock; the WARNING names no holders
  // without `holders`.
  explicit ResourceBudget(Holders holders = {}, ResourceLimits limits = {},
                          Reading reading = platform::own_process_usage,
                          Clock clock = std::chrono::steady_clock::now);

  // Takes one reading and logs the start or end of an episode (logger "halvex.resources").
  void check();

  bool memory_over() const { return memory_over_; }
  bool cpu_over() const { return cpu_over_; }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::chrono::nanoseconds cpu;
  };

  // The average over the window ending now, once the samples span it; in percent of one core.
  std::optional<double> cpu_average(const Sample& now);
  // "blocklists 1234567 entries, alert buffer 3 alerts, ..." largest first, or "none named".
  std::string holders_text() const;

  Holders holders_;
  ResourceLimits limits_;
  Reading reading_;
  Clock clock_;
  common::logging::Logger& log_;
  std::deque<Sample> samples_;
  bool memory_over_ = false;
  bool cpu_over_ = false;
};

}  // namespace agent
