/*
 * Turns each reported process launch into a process_creation rule event and passes it, with a
 * short summary of the process, first to the process monitor and then to the Sigma rules. The
 * watcher built in the constructor calls `examine` for each launch once `start` succeeds, until
 * `stop`.
 */
#include "endpoint/monitor/launch_monitor.h"

#include "endpoint/logging_config.h"

namespace endpoint::monitor {

sigma::Event launch_event(const platform::ProcessLaunch& launch) {
  using sigma::Field;
  sigma::Event event(sigma::LogSource::PROCESS_CREATION);
  // Fields with no value are left unset rather than set to an empty string; the two command lines
  // are set even when empty.
  if (!launch.exe.empty()) event.set(Field::IMAGE, launch.exe);
  event.set(Field::COMMAND_LINE, launch.command_line);
  if (!launch.parent_exe.empty()) event.set(Field::PARENT_IMAGE, launch.parent_exe);
  event.set(Field::PARENT_COMMAND_LINE, launch.parent_command_line);
  if (!launch.user.empty()) event.set(Field::USER, launch.user);
  if (!launch.cwd.empty()) event.set(Field::CURRENT_DIRECTORY, launch.cwd);
  event.set(Field::PROCESS_ID, std::to_string(launch.pid));
  event.set(Field::PARENT_PROCESS_ID, std::to_string(launch.ppid));
  // Set only when the program path is known, so an unknown path gives no field instead of "false".
  if (!launch.exe.empty()) event.set(Field::IMAGE_DELETED, launch.exe_deleted ? "true" : "false");
  if (launch.ld_preload) event.set(Field::LD_PRELOAD, *launch.ld_preload);
  if (launch.ld_library_path) event.set(Field::LD_LIBRARY_PATH, *launch.ld_library_path);
  return event;
}

LaunchMonitor::LaunchMonitor(AlertManager& alerts, ProcessMonitor& processes, Options options)
    : processes_(processes),
      log_(get_monitor_logger("launches")),
      sigma_(alerts, log_, {options.builtin_rules, options.rules_dir}),
      watcher_([this](const platform::ProcessLaunch& launch) { examine(launch); }, options.watch) {}

LaunchMonitor::~LaunchMonitor() { stop(); }

void LaunchMonitor::start() {
  std::string error;
  // A watcher that cannot start is not an error: the reason is logged at info level and `examine`
  // can still be called directly.
  if (!watcher_.start(&error)) {
    log_.info("Process launches are not watched (%s); the periodic scan still runs",
              error.c_str());
  }
}

void LaunchMonitor::stop() { watcher_.stop(); }

// A fork with the same program and command line as its parent is dropped before reaching either
// check; an exec, or any difference, goes through.
void LaunchMonitor::examine(const platform::ProcessLaunch& launch) {
  // A fork that still runs its parent's program and command line was judged with the parent;
  // the program it runs next comes as a launch of its own.
  if (!launch.exec && !launch.exe.empty() && launch.exe == launch.parent_exe &&
      launch.command_line == launch.parent_command_line) {
    return;
  }
  processes_.examine_launch(launch);
  SigmaAlerts::Subject subject;
  subject.pid = launch.pid;
  subject.start_time = launch.start_time;
  // Without a program path the process name is used as the image.
  subject.image = launch.exe.empty() ? launch.name : launch.exe;
  subject.command_line = launch.command_line;
  subject.parent_image = launch.parent_exe;
  subject.user = launch.user;
  sigma_.check(launch_event(launch), subject);
}

}  // namespace endpoint::monitor
