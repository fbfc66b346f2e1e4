// Helpers for tests of the file watchers and the monitors on them: a bounded wait for a
// condition and a capture of log records.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logging.h"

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

// Records the log records of the process (at every level) from construction to destruction.
// Handlers cannot be detached, so one capturing handler is attached for the whole process and
// switched on and off; the root level is lowered to DEBUG while a capture is active.
class LogCapture {
 public:
  struct Line {
    std::string logger;
    common::logging::Level level;
    std::string message;  // with an attached failure after a line end
  };

  LogCapture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.lines.clear();
    s.active = true;
    common::logging::set_root_level(common::logging::Level::DEBUG);
  }
  ~LogCapture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.active = false;
    s.lines.clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.lines;
  }

  // Lines at `level` or above whose message contains `text`.
  std::vector<Line> find(std::string_view text,
                         common::logging::Level level = common::logging::Level::NOTSET) const {
    std::vector<Line> out;
    for (auto& line : lines()) {
      if (line.level >= level && line.message.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    bool active = false;
    std::vector<Line> lines;
  };

  // Parses the agent layout back: "<date> <time> [LEVEL   ] logger: message".
  class Handler : public common::logging::Handler {
   public:
    explicit Handler(State& state)
        : common::logging::Handler(common::logging::Level::NOTSET, common::logging::Layout::Agent),
          state_(state) {}

   protected:
    void write(std::string_view text) override {
      auto open = text.find('[');
      auto close = text.find("] ", open);
      auto colon = text.find(": ", close);
      if (open == std::string_view::npos || close == std::string_view::npos ||
          colon == std::string_view::npos) {
        return;
      }
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      std::string level(text.substr(open + 1, close - open - 1));
      level.erase(level.find_last_not_of(' ') + 1);
      Line line{std::string(text.substr(close + 2, colon - close - 2)),
                common::logging::parse_level(level), std::string(text.substr(colon + 2))};
      std::lock_guard lock(state_.mutex);
      if (state_.active) state_.lines.push_back(std::move(line));
    }

   private:
    State& state_;
  };

  static State& state() {
    static State* s = [] {
      auto* created = new State;
      common::logging::add_handler(std::make_unique<Handler>(*created));
      return created;
    }();
    return *s;
  }
};

}  // namespace testing_support
