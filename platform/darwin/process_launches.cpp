#include "platform/process_launches.h"

namespace platform {

// macOS offers launch events only to privileged or entitled processes (Endpoint Security); the
// periodic process scan covers it there.
struct LaunchWatcher::State {};

LaunchWatcher::LaunchWatcher(Handler, Options) : state_(std::make_unique<State>()) {}
LaunchWatcher::~LaunchWatcher() = default;

bool LaunchWatcher::start(std::string* error) {
  if (error) *error = "process launches cannot be watched on this system";
  return false;
}

void LaunchWatcher::stop() {}

LaunchWatcherStats LaunchWatcher::stats() const { return {}; }

}  // namespace platform
