/*
 * Shares one process-table scan between the two readers: `take` hands out the current pass once
 * per reader while it is within `max_age`, and otherwise scans again and clears both readers'
 * served flags.
 */
#include "endpoint/monitor/process_snapshot.h"

namespace endpoint::monitor {

ProcessSnapshots::ProcessSnapshots(platform::ProcessTable::Options options, Clock clock,
                                   std::chrono::steady_clock::duration max_age)
    : table_(std::move(options)), clock_(std::move(clock)), max_age_(max_age) {}

std::shared_ptr<const platform::ProcessSnapshot> ProcessSnapshots::take(Reader reader) {
  const auto index = static_cast<std::size_t>(reader);
  const auto now = clock_();
  // A null `current_` (after `invalidate`) or a second request from the same reader forces a
  // rescan. For example, the sequence PROCESS, NETWORK, PROCESS makes two passes.
  if (current_ && !served_[index] && now - current_->taken <= max_age_) {
    served_[index] = true;
    return current_;
  }
  current_ = std::make_shared<const platform::ProcessSnapshot>(table_.scan(now));
  ++passes_;
  served_[0] = served_[1] = false;
  served_[index] = true;
  return current_;
}

}  // namespace endpoint::monitor
