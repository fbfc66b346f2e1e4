// A log handler for tests: attaches itself to the root logger, keeps every record it is given
// (level and message, parsed back from the agent layout) and detaches all handlers when it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace halvex_test {

struct CapturedRecord {
  std::string logger;
  common::logging::Level level;
  std::string message;  // the first line of the record, without its layout prefix
  std::string text;     // the whole formatted record
};

class LogCapture {
 public:
  // Root level DEBUG while the capture lives; the previous level comes back afterwards.
  explicit LogCapture(common::logging::Level root = common::logging::Level::DEBUG);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Records of that logger only.
  std::vector<CapturedRecord> records_of(const std::string& logger) const;
  // True when some record's message contains `needle`.
  bool contains(const std::string& needle) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  class Sink;
  std::shared_ptr<Shared> shared_;
  common::logging::Level previous_root_;
};

}  // namespace halvex_test
