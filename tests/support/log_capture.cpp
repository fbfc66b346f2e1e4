/*
 * Captures log records for tests. It resets the logging handlers, installs one Sink, and parses
 * each formatted record back into logger, level and message. The Sink and the LogCapture share a
 * Shared block through a shared_ptr, whose mutex guards the record list for writers on any thread.
 * The root level is changed for the capture's life and restored afterwards.
 */
#include "tests/support/log_capture.h"

#include <memory>

namespace halvex_test {
namespace lg = common::logging;

class LogCapture::Sink : public lg::Handler {
 public:
  explicit Sink(std::shared_ptr<Shared> shared)
      : lg::Handler(lg::Level::NOTSET, lg::Layout::Agent), shared_(std::move(shared)) {}

 protected:
  // "YYYY-MM-DD HH:MM:SS [LEVEL   ] logger: message\n..."
  void write(std::string_view text) override {
    // Example: "... [INFO    ] net: up\nmore" gives level INFO (trailing spaces dropped), logger
    // "net" and message "up". Only the text before the first newline becomes the message.
    CapturedRecord record;
    record.text = std::string(text);
    const auto open = text.find('[');
    const auto close = text.find(']', open);
    std::string level(text.substr(open + 1, close - open - 1));
    while (!level.empty() && level.back() == ' ') level.pop_back();
    record.level = lg::parse_level(level);
    const auto colon = text.find(": ", close);
    record.logger = std::string(text.substr(close + 2, colon - close - 2));
    auto rest = text.substr(colon + 2);
    record.message = std::string(rest.substr(0, rest.find('\n')));
    std::lock_guard lock(shared_->mutex);
    shared_->records.push_back(std::move(record));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The previous root level is read in the initializer list, before the body changes it.
LogCapture::LogCapture(lg::Level root)
    : shared_(std::make_shared<Shared>()), previous_root_(lg::root_level()) {
  lg::reset_handlers_for_testing();
  lg::add_handler(std::make_unique<Sink>(shared_));
  lg::set_root_level(root);
}

// Resetting the handlers removes the Sink, so nothing is captured after destruction.
LogCapture::~LogCapture() {
  lg::reset_handlers_for_testing();
  lg::set_root_level(previous_root_);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

// Filters a copy from records(), so the lock is held only while copying.
std::vector<CapturedRecord> LogCapture::records_of(const std::string& logger) const {
  std::vector<CapturedRecord> out;
  for (auto& r : records()) {
    if (r.logger == logger) out.push_back(r);
  }
  return out;
}

bool LogCapture::contains(const std::string& needle) const {
  for (const auto& r : records()) {
    if (r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace halvex_test
