// Helpers for tests of the file watchers and the monitors on them: a bounded wait for a
// condition and a filter of recorded log lines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "tests/support/recorded_log.h"

namespace testing_support {

// Polls `condition` until it holds or `timeout` passes; returns its last value. Generous time-outs
// keep tests calm on a loaded machine; the wait ends as soon as the condition holds.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The recorded lines at `level` or above whose message contains `text`.
inline std::vector<LogLine> log_lines(
    const RecordedLog& log, std::string_view text,
    common::logging::Level level = common::logging::Level::NOTSET) {
  std::vector<LogLine> out;
  for (auto& line : log.lines()) {
    if (common::logging::parse_level(line.level) >= level &&
        line.message.find(text) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace testing_support
