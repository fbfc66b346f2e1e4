/*
 * Implements the logging core: one process-wide root level and a fixed table of handlers that
 * every record reads without a lock. A logger checks the root level first and formats printf text
 * only when it is enabled. It then escapes the message and failure to one line and passes one
 * Record to each attached handler in the order they were added. Each handler applies its own
 * threshold, formats with its layout and writes under its own mutex. Loggers sit in a locked map
 * by name and are never removed. Failures are described by rethrowing them and reading the
 * demangled type and what().
 */
#include "common/logging.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>

#include "common/utf8.h"

namespace common::logging {
namespace {

// Held as an int so that enabled() can read it with a relaxed atomic load on every call. It starts
// at WARNING, so DEBUG and INFO records are dropped until set_root_level lowers it.
std::atomic<int> g_root_level{static_cast<int>(Level::WARNING)};

// Handlers are attached a handful of times per process and then live for good, so the list is a
// fixed array read without a lock by every record.
constexpr std::size_t kMaxHandlers = 16;
// Slots are filled in order under g_handlers_mutex. A slot is stored before the count is raised,
// both with release, so a reader that acquires the count also sees every pointer below it. The
// mutex only serialises writers.
std::array<std::atomic<Handler*>, kMaxHandlers> g_handlers{};
std::atomic<std::size_t> g_handler_count{0};
std::mutex g_handlers_mutex;

// Formats into a 512-byte stack buffer first. vsnprintf consumes a va_list, so the first pass uses
// a copy and keeps `args` for a second pass. Example: a 600-character result gives n = 600, which
// allocates 600 chars and formats again with size + 1 to leave room for the terminator. On an
// encoding error (n < 0) the raw format string is returned.
std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

// __cxa_demangle returns a malloc'd buffer that is released with free. The mangled name is kept
// when status is not 0.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && readable) ? readable : name;
  std::free(readable);
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::NOTSET:
      return "NOTSET";
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
    case Level::CRITICAL:
      return "CRITICAL";
  }
  // Reached only for a value outside the enumerators, such as a cast int like 25.
  return "INFO";
}

Level parse_level(std::string_view name) {
  // Upper-cased copy so that "warn", "Warn" and "WARN" all match. Names that are not in the table,
  // including the empty name, give INFO.
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::map<std::string, Level, std::less<>> kNames = {
      {"NOTSET", Level::NOTSET},     {"DEBUG", Level::DEBUG},    {"INFO", Level::INFO},
      {"WARNING", Level::WARNING},   {"WARN", Level::WARNING},   {"ERROR", Level::ERROR},
      {"CRITICAL", Level::CRITICAL}, {"FATAL", Level::CRITICAL},
  };
  auto it = kNames.find(upper);
  return it == kNames.end() ? Level::INFO : it->second;
}

std::string format_record(const Record& record, Layout layout) {
  std::time_t t = static_cast<std::time_t>(record.time);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string level(level_name(record.level));
  // Pads the level to eight columns so messages line up: "INFO" becomes "INFO    ", while
  // "CRITICAL" already has eight characters.
  if (level.size() < 8) level.append(8 - level.size(), ' ');

  std::string out;
  // The 48 extra bytes cover the 19-character timestamp, the padded level and the separators of
  // either layout.
  out.reserve(48 + record.logger.size() + record.message.size() + record.failure.size());
  out += stamp;
  if (layout == Layout::Agent) {
    out += " [";
    out += level;
    out += "] ";
    out += record.logger;
    out += ": ";
  } else {
    out += "  ";
    out += level;
    out += "  ";
    out += record.logger;
    out += "  ";
  }
  out += record.message;
  if (!record.failure.empty()) {
    out += '\n';
    out += record.failure;
  }
  out += '\n';
  return out;
}

void Handler::handle(const Record& record) {
  // The threshold check and the formatting run outside the lock, so only the write itself is
  // serialised between threads.
  if (record.level < threshold_) return;
  std::string text = format_record(record, layout_);
  std::lock_guard lock(mutex_);
  write(text);
}

void ConsoleHandler::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, Level threshold, Layout layout,
                                         std::uint64_t max_bytes, int backup_count)
    : Handler(threshold, layout),
      file_(std::move(path), {.max_bytes = max_bytes, .backup_count = backup_count}) {
  try {
    file_.open();
  } catch (const std::system_error& e) {
    // Keeps the original error code but adds the file path to the message.
    throw std::system_error(e.code(), "cannot open log file " + file_.path().string());
  }
}

void RotatingFileHandler::write(std::string_view text) {
  try {
    file_.write_record(text);
  } catch (const std::system_error&) {
    // The record is dropped; the next one tries to open the file again.
    file_.close();
  }
}

bool Logger::enabled(Level level) const {
  int root = g_root_level.load(std::memory_order_relaxed);
  // A root at NOTSET lets every record through, like DEBUG.
  return static_cast<int>(level) >= (root == 0 ? static_cast<int>(Level::DEBUG) : root);
}

void Logger::write(Level level, std::string_view message, std::string_view failure) {
  if (!enabled(level)) return;
  // Messages carry text from outside (file and process names, feed entries, command output):
  // escaped here, once for every handler, no record can end its line early and forge another.
  std::string escaped_message, escaped_failure;
  if (!utf8::is_one_line(message)) {
    escaped_message = utf8::one_line(message);
    message = escaped_message;
  }
  if (!utf8::is_one_line(failure)) {
    escaped_failure = utf8::one_line(failure);
    failure = escaped_failure;
  }
  Record record{name_, level, static_cast<std::int64_t>(std::time(nullptr)), message, failure};
  // The count is read once, so a handler attached while this loop runs is not seen by this record.
  std::size_t count = g_handler_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (Handler* h = g_handlers[i].load(std::memory_order_acquire)) h->handle(record);
  }
}

void Logger::vlog(Level level, std::string_view failure, const char* fmt, va_list args) {
  if (!enabled(level)) return;
  // Checked here as well as in write() so that a disabled record is never printf-formatted.
  write(level, vformat(fmt, args), failure);
}

// Each variadic entry point opens its own va_list and hands it to vlog with no failure text.
#define HALVEX_LOG_BODY(level) \
  va_list args;                \
  va_start(args, fmt);         \
  vlog(level, {}, fmt, args);  \
  va_end(args)

void Logger::log(Level level, const char* fmt, ...) { HALVEX_LOG_BODY(level); }
void Logger::debug(const char* fmt, ...) { HALVEX_LOG_BODY(Level::DEBUG); }
void Logger::info(const char* fmt, ...) { HALVEX_LOG_BODY(Level::INFO); }
void Logger::warning(const char* fmt, ...) { HALVEX_LOG_BODY(Level::WARNING); }
void Logger::error(const char* fmt, ...) { HALVEX_LOG_BODY(Level::ERROR); }
void Logger::critical(const char* fmt, ...) { HALVEX_LOG_BODY(Level::CRITICAL); }
#undef HALVEX_LOG_BODY

void Logger::failure(Level level, const std::exception_ptr& failure, const char* fmt, ...) {
  // Checked before describe_failure because describing rethrows the exception, which is wasted
  // work for a dropped record.
  if (!enabled(level)) return;
  std::string described = describe_failure(failure);
  va_list args;
  va_start(args, fmt);
  vlog(level, described, fmt, args);
  va_end(args);
}

Logger& get_logger(std::string_view name) {
  static std::mutex mutex;
  // Entries are never erased and each Logger is heap-allocated, so the returned reference stays
  // valid for the rest of the process.
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) {
    it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

void set_root_level(Level level) { g_root_level.store(static_cast<int>(level)); }
Level root_level() { return static_cast<Level>(g_root_level.load()); }

void add_handler(std::unique_ptr<Handler> handler) {
  std::lock_guard lock(g_handlers_mutex);
  std::size_t count = g_handler_count.load();
  // When all 16 slots are taken, the handler is not attached and is destroyed as `handler` goes
  // out of scope.
  if (count >= kMaxHandlers) return;
  // release() moves ownership to the table; from then on only reset_handlers_for_testing deletes
  // it.
  g_handlers[count].store(handler.release(), std::memory_order_release);
  g_handler_count.store(count + 1, std::memory_order_release);
}

void reset_handlers_for_testing() {
  std::lock_guard lock(g_handlers_mutex);
  // The count drops to zero first so that new records stop reading the slots, then each slot is
  // emptied and its handler deleted.
  std::size_t count = g_handler_count.exchange(0);
  for (std::size_t i = 0; i < count; ++i) delete g_handlers[i].exchange(nullptr);
}

// Must be called while an exception is being handled, because the bare `throw;` rethrows it so it
// can be classified. The type comes from the runtime, so a thrown int is reported as "int" with no
// message.
std::string describe_current_failure() {
  std::string type = "unknown failure";
  if (const std::type_info* info = abi::__cxa_current_exception_type())
    type = demangle(info->name());
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

std::string describe_failure(const std::exception_ptr& failure) {
  // An empty pointer gives empty text, which format_record treats as having no failure line.
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    return describe_current_failure();
  }
}

}  // namespace common::logging
