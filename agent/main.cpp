// The agent's entry point: start-up in order, then a headless run of the runtime until SIGINT or
// SIGTERM.
#include <signal.h>

#include <asio.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "agent/config.h"
#include "agent/enrollment.h"
#include "agent/pid_file.h"
#include "agent/runtime.h"
#include "agent/status.h"
#include "agent/tray/tray.h"
#include "agent/update.h"
#include "common/logging.h"
#include "common/loop.h"
#include "platform/process_image.h"

namespace {

namespace lg = common::logging;

// The pause before each update check of a run. Only the self-update test builds this file with
// a shorter one; the product always checks hourly.
#ifdef HALVEX_TEST_UPDATE_PERIOD_SECONDS
constexpr std::chrono::seconds kUpdatePeriod{HALVEX_TEST_UPDATE_PERIOD_SECONDS};
#else
constexpr std::chrono::seconds kUpdatePeriod = agent::UPDATE_CHECK_PERIOD;
#endif

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void print_enrolment_hints(const std::string& command) {
  print(stdout, "\nAlternatively:\n");
  print(stdout, "  " + command + " --activate CODE   (headless / SSH)\n");
  print(stdout, "  " + command + " --dry-run         (local only)\n");
}

// Runs the runtime on this thread's loop until it has stopped.
int run_headless(agent::AgentConfig& config, bool dry_run) {
  auto& log = lg::get_logger("halvex.unified");
  common::EventLoop loop;
  agent::UnifiedAgent runtime(config, dry_run, loop, kUpdatePeriod);

  // Signals arrive through the loop, so the log line and the stop run outside signal context.
  asio::signal_set signals(loop.io(), SIGINT, SIGTERM);
  std::function<void()> await_signal = [&] {
    signals.async_wait([&](const asio::error_code& ec, int sig) {
      if (ec) return;
      log.info("Received signal %d, shutting down...", sig);
      loop.submit([&runtime] { runtime.stop(); });
      await_signal();
    });
  };
  await_signal();

  std::exception_ptr failure;
  asio::co_spawn(loop.io(), runtime.start(), [&](std::exception_ptr e) {
    failure = e;
    signals.cancel();
  });
  loop.io().run();
  loop.close();
  agent::remove_pid_file(agent::PID_FILE());
  if (failure) {
    log.failure(lg::Level::CRITICAL, failure, "Agent failed");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit fails the write that meets it (the update download) instead of the agent.
  ::signal(SIGXFSZ, SIG_IGN);
  // Before anything can replace the executable: a restart runs the file at this path.
  platform::record_process_image(argc, argv);
  const std::string command = argc > 0 && argv[0] && *argv[0] ? argv[0] : "halvexcybersecurity";
  auto parsed = agent::parse_command_line(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.exit_status) {
    print(*parsed.exit_status == 0 ? stdout : stderr, parsed.output);
    return *parsed.exit_status;
  }
  const agent::Options& options = parsed.options;

  std::optional<agent::ConfigError> interval_error;
  agent::AgentConfig config = agent::load_config(&interval_error);

  if (options.version) {
    print(stdout, agent::version_line() + "\n");
    return 0;
  }

  auto setup_logging = [&]() -> bool {
    try {
      agent::setup_logging(config.log_level);
      return true;
    } catch (const std::exception& e) {
      print(stderr, std::string("halvexcybersecurity: cannot set up logging: ") + e.what() + "\n");
      return false;
    }
  };

  if (options.activate && !options.activate->empty()) {
    if (!setup_logging()) return 1;
    return agent::activate(*options.activate, config, command);
  }

  if (options.status) {
    agent::show_status(config, command);
    return 0;
  }

  // The intervals matter only to a run, which refuses one it cannot read before it enrols.
  if (interval_error) {
    print(stderr, std::string("halvexcybersecurity: error: ") + interval_error->what() + "\n");
    return 2;
  }

  if (config.device_token.empty() && !options.dry_run) {
    print(stdout, agent::version_line() + "\n\n");
    if (!setup_logging()) return 1;
    // A service without a token would run the browser enrolment nobody sees, fail and be
    // restarted, again and again.
    if (!agent::browser_enrolment_possible()) {
      lg::get_logger("halvex.unified")
          .error(
              "Not enrolled, and no terminal or desktop to approve the enrolment in: run \"%s "
              "--activate CODE\" once with a code from the dashboard, then start the agent "
              "again",
              command.c_str());
      return agent::EXIT_NOT_ENROLLED;
    }
    if (!agent::device_auth_flow(config)) {
      print_enrolment_hints(command);
      return 1;
    }
  }

  if (!setup_logging()) return 1;
  auto& log = lg::get_logger("halvex.unified");

  auto pid = agent::take_pid_file(agent::PID_FILE());
  if (pid.running_pid) {
    log.error("Agent already running (PID %d). Use --status to check.", *pid.running_pid);
    return 1;
  }

  if (options.dry_run) log.info("Dry-run mode: all features enabled, no cloud forwarding");
  // The start-up update check runs in the runtime, beside the start of the monitors.

  if (!options.no_tray && agent::tray::has_tray_support()) {
    log.info("System tray available — starting with tray icon");
    return agent::tray::start_with_tray(config, options.dry_run, command, kUpdatePeriod);
  }

  return run_headless(config, options.dry_run);
}
