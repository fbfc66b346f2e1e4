// A small logging core: named loggers in a dotted hierarchy that hand every record to the root,
// which alone holds handlers; console and size-rotated file handlers in the agent's two layouts.
//
// Written here because no packaged C++ logging library reproduces these semantics exactly
// (root-only handlers, per-handler thresholds, the rotation rule that never splits a record and
// never rotates an empty file).
//
// Every record is one line (the failure attached to it one more): a logger escapes control
// characters and line separators in the message and the failure and repairs ill-formed UTF-8
// (common/utf8.h `one_line`) before any handler sees them, so callers pass outside text as it is.
//
// Threads: every function may be called from any thread. Loggers are created once and live for
// the whole process, so a `Logger&` may be kept anywhere. Each handler serialises its own writes,
// so records from different threads never interleave.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/rotating_file.h"

namespace common::logging {

enum class Level : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (and "NOTSET").
std::string_view level_name(Level level);

// Case-insensitive level names with the aliases WARN and FATAL; NOTSET lets everything through.
// Any other name means INFO.
Level parse_level(std::string_view name);

enum class Layout {
  Agent,     // "2026-01-15 09:30:00 [INFO    ] halvex.unified: message"
  Endpoint,  // "2026-01-15 09:30:00  INFO      endpoint.monitor.alerts  message"
};

struct Record {
  std::string_view logger;
  Level level;
  std::int64_t time;  // seconds since the epoch; shown in local time
  std::string_view message;
  std::string_view failure;  // type and description of an attached failure, or empty
};

// The record as one block of text with its line end. The failure, when present, follows on the
// next line(s).
std::string format_record(const Record& record, Layout layout);

class Handler {
 public:
  Handler(Level threshold, Layout layout) : threshold_(threshold), layout_(layout) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Formats and writes the record when it reaches the threshold.
  void handle(const Record& record);

 protected:
  // Called with the formatted text, under the handler's lock.
  virtual void write(std::string_view text) = 0;

 private:
  Level threshold_;
  Layout layout_;
  std::mutex mutex_;
};

// Writes to standard error.
class ConsoleHandler : public Handler {
 public:
  ConsoleHandler(Level threshold, Layout layout) : Handler(threshold, layout) {}

 protected:
  void write(std::string_view text) override;
};

// Appends to a file rotated by size (common/rotating_file.h): before a record is written, when the
// file is not empty and its size plus the record would reach `max_bytes`, the live file becomes
// "<name>.1", older backups move up by one and the one numbered `backup_count` is deleted. A record
// is never split; only regular files are rotated. A record that cannot be written is dropped; the
// next one tries again.
class RotatingFileHandler : public Handler {
 public:
  // Opens the file for appending at once; throws std::system_error when it cannot.
  RotatingFileHandler(std::filesystem::path path, Level threshold, Layout layout,
                      std::uint64_t max_bytes = 10485760, int backup_count = 5);

 protected:
  void write(std::string_view text) override;

 private:
  RotatingFile file_;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;

  // printf-style; the text is formatted only when the level is enabled.
  void log(Level level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void critical(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // A record carrying a failure: its type and message follow the message on the next line.
  void failure(Level level, const std::exception_ptr& failure, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // The text of the record as it was passed in (no printf formatting).
  void write(Level level, std::string_view message, std::string_view failure = {});

 private:
  void vlog(Level level, std::string_view failure, const char* fmt, va_list args);

  std::string name_;
};

// The logger of that dotted name, created on first use; lives for the whole process.
Logger& get_logger(std::string_view name);

// The root's level; records below it are dropped before any handler sees them.
void set_root_level(Level level);
Level root_level();

// Handlers live for the rest of the process once attached.
void add_handler(std::unique_ptr<Handler> handler);
// Removes every handler (tests only).
void reset_handlers_for_testing();

// "<type>: <message>" of a failure, the type demangled; "unknown failure" for non-exceptions.
std::string describe_failure(const std::exception_ptr& failure);

// "<type>: <message>" of the failure being handled in the current catch block.
std::string describe_current_failure();

}  // namespace common::logging
