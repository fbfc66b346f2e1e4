/*
 * Sets up the endpoint's process-wide logging once and hands out named loggers, each only after
 * that set-up has run.
 */
#include "endpoint/logging_config.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "endpoint/config.h"

namespace endpoint {
namespace lg = common::logging;

namespace {
std::mutex g_setup_mutex;
bool g_configured = false;
}  // namespace

void setup_logging() {
  std::lock_guard lock(g_setup_mutex);
  // `g_configured` is set only at the end, so a throw from create_directories or a handler leaves
  // it false, and the next call repeats the whole set-up.
  if (g_configured) return;
  std::filesystem::create_directories(paths().LOGS_DIR);
  // The file handler is built before anything is attached, so if building it fails, neither
  // handler is attached.
  auto file = std::make_unique<lg::RotatingFileHandler>(paths().LOGS_DIR / "endpoint.log",
                                                        lg::Level::DEBUG, lg::Layout::Endpoint);
  lg::set_root_level(lg::parse_level(settings().LOG_LEVEL));
  lg::add_handler(std::make_unique<lg::ConsoleHandler>(lg::Level::INFO, lg::Layout::Endpoint));
  lg::add_handler(std::move(file));
  g_configured = true;
}

lg::Logger& get_logger(std::string_view name) {
  setup_logging();
  return lg::get_logger(name);
}

lg::Logger& get_monitor_logger(std::string_view component) {
  // Every monitor logger sits under "endpoint.monitor", for example "endpoint.monitor.dns" for
  // "dns".
  if (component.empty()) return get_logger("endpoint.monitor");
  return get_logger("endpoint.monitor." + std::string(component));
}

}  // namespace endpoint
