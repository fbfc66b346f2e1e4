// Records what the process logs, for tests that check log lines.
//
//   testing_support::RecordedLog log;             // attaches a handler to the root, root level
//   DEBUG
//   ... run the code ...
//   EXPECT_TRUE(log.has("halvex.network", "INFO", "Blocklists loaded: 1 IPs, 0 CIDRs, ..."));
//
// The destructor removes every handler of the process again (tests attach no others).
// Threads: records may arrive from any thread; the accessors take a snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct LogLine {
  std::string logger;
  std::string level;    // "DEBUG", "INFO", ...
  std::string message;  // the record's text; an attached failure follows after a line end
};

class RecordedLog {
 public:
  RecordedLog();
  ~RecordedLog();
  RecordedLog(const RecordedLog&) = delete;
  RecordedLog& operator=(const RecordedLog&) = delete;

  std::vector<LogLine> lines() const;
  // The messages of one logger (all levels), in order.
  std::vector<std::string> messages(std::string_view logger) const;
  bool has(std::string_view logger, std::string_view level, std::string_view message) const;
  // Lines whose message contains the text.
  std::size_t count_containing(std::string_view text) const;
  void clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace testing_support
