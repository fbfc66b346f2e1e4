/*
 * Captures the process's log records for tests: the constructor attaches a DEBUG-level root
 * handler that parses each formatted line into level, logger and message and appends it to a
 * mutex-guarded store. Accessors filter a copy taken under the lock; the destructor drops every
 * handler.
 */
#include "tests/support/recorded_log.h"

#include <mutex>

#include "common/logging.h"

namespace testing_support {

namespace lg = common::logging;

struct RecordedLog::Store {
  std::mutex mutex;
  std::vector<LogLine> lines;
};

namespace {

class RecordingHandler : public lg::Handler {
 public:
  explicit RecordingHandler(std::shared_ptr<RecordedLog::Store> store)
      : Handler(lg::Level::DEBUG, lg::Layout::Agent), store_(std::move(store)) {}

 protected:
  // "<date> <time> [LEVEL   ] logger: message"
  void write(std::string_view text) override {
    LogLine line;
    // For "d t [INFO    ] halvex.network: Loaded\n" the level becomes "INFO" once the padding is
    // trimmed, the logger "halvex.network" and the message "Loaded"; a line lacking " [", "] " or
    // a later ": " is dropped without being recorded.
    auto open = text.find(" [");
    auto close = text.find("] ", open);
    if (open == std::string_view::npos || close == std::string_view::npos) return;
    std::string_view level = text.substr(open + 2, close - open - 2);
    while (!level.empty() && level.back() == ' ') level.remove_suffix(1);
    auto colon = text.find(": ", close + 2);
    if (colon == std::string_view::npos) return;
    line.level = std::string(level);
    line.logger = std::string(text.substr(close + 2, colon - close - 2));
    std::string_view message = text.substr(colon + 2);
    // Only the one final line end is removed, so an attached failure after an inner line break
    // stays part of the message.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    line.message = std::string(message);
    std::lock_guard lock(store_->mutex);
    store_->lines.push_back(std::move(line));
  }

 private:
  std::shared_ptr<RecordedLog::Store> store_;
};

}  // namespace

RecordedLog::RecordedLog() : store_(std::make_shared<Store>()) {
  // Lowered so that DEBUG records also reach the handler.
  lg::set_root_level(lg::Level::DEBUG);
  lg::add_handler(std::make_unique<RecordingHandler>(store_));
}

RecordedLog::~RecordedLog() { lg::reset_handlers_for_testing(); }

// Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
std::vector<LogLine> RecordedLog::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

std::vector<std::string> RecordedLog::messages(std::string_view logger) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    if (line.logger == logger) out.push_back(line.message);
  }
  return out;
}

bool RecordedLog::has(std::string_view logger, std::string_view level,
                      std::string_view message) const {
  for (const auto& line : lines()) {
    if (line.logger == logger && line.level == level && line.message == message) return true;
  }
  return false;
}

std::size_t RecordedLog::count_containing(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void RecordedLog::clear() {
  std::lock_guard lock(store_->mutex);
  store_->lines.clear();
}

}  // namespace testing_support
