// The real agent binary, started the way a user starts it, with HOME in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string_view>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
namespace fs = std::filesystem;

// Each test gets a fresh HOME; the agent keeps its pid file and logs under the directory below it.
class AgentRun : public ::testing::Test {
 protected:
  // Only HOME and the arguments are set; the environment stays empty unless a test fills it.
  AgentProcess::Options options(std::vector<std::string> args) {
    AgentProcess::Options o;
    o.home = home_.path();
    o.args = std::move(args);
    return o;
  }
  fs::path agent_home() const { return home_.path() / ".halvexcybersecurity"; }
  fs::path pid_file() const { return agent_home() / "agent.pid"; }

  testing_support::TempDir home_;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one past each match, so overlapping occurrences are counted too.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST_F(AgentRun, DryRunStopsCleanlyOnSigtermAndSigint) {
  // Both runs share one HOME, so the log file accumulates. The SIGINT run therefore finds "Agent
  // tasks cancelled" twice: once from the SIGTERM run and once from its own.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    AgentProcess agent(options({"--dry-run", "--no-tray"}));
    ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
    // While the agent runs, the pid file holds its process id with no newline.
    EXPECT_EQ(testing_support::read_file(pid_file()), std::to_string(agent.pid()));
    agent.signal(sig);
    ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
    std::string out = agent.output();
    EXPECT_NE(out.find("Dry-run mode: all features enabled, no cloud forwarding"),
              std::string::npos);
    EXPECT_NE(out.find("Received signal " + std::to_string(sig) + ", shutting down..."),
              std::string::npos)
        << out;
    // "Agent stopped (uptime: <seconds>s)"
    const std::string_view mark = "Agent stopped (uptime: ";
    auto stopped = out.find(mark);
    ASSERT_NE(stopped, std::string::npos) << out;
    auto digits = stopped + mark.size();
    auto end = digits;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    // At least one digit must follow the mark, then "s)", for example "Agent stopped (uptime:
    // 3s)".
    EXPECT_GT(end, digits) << out;
    EXPECT_EQ(out.compare(end, 2, "s)"), 0) << out;
    auto cancelled = out.find("Agent tasks cancelled");
    EXPECT_NE(cancelled, std::string::npos);
    // The stop line is printed before the tasks are reported cancelled.
    EXPECT_LT(stopped, cancelled);
    EXPECT_FALSE(fs::exists(pid_file()));
    // Every agent line lands once in the agent log file.
    std::string log = testing_support::read_file(agent_home() / "logs" / "unified_agent.log");
    EXPECT_EQ(count(log, "Agent tasks cancelled"), static_cast<size_t>(sig == SIGTERM ? 1 : 2));
  }
}

TEST_F(AgentRun, SecondInstanceIsRefusedWhileTheFirstRuns) {
  AgentProcess first(options({"--dry-run", "--no-tray"}));
  ASSERT_TRUE(first.wait_for("Press Ctrl+C to stop.")) << first.output();
  // The second instance exits with 1 and leaves the first one's pid file untouched.
  auto [status, out] = testing_support::run_agent(options({"--dry-run", "--no-tray"}));
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Agent already running (PID " + std::to_string(first.pid()) +
                     "). Use --status to check."),
            std::string::npos)
      << out;
  EXPECT_EQ(testing_support::read_file(pid_file()), std::to_string(first.pid()));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(AgentRun, StaleAndNonNumericPidFiles) {
  struct Case {
    const char* name;
    std::string content;
    bool rewritten;
  };
  // A finished process: a child of ours that has been reaped.
  pid_t gone = ::fork();
  // The child exits at once and is reaped below, so its id names no live process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // After a reboot the recorded ID may belong to another program of the same user.
  auto sleeper = testing_support::ChildProcess::exec("/bin/sleep", {"sleep", "300"});
  for (const Case& c : {Case{"finished process", std::to_string(gone) + "\n", true},
                        Case{"live sleep of this user", std::to_string(sleeper.pid()), true},
                        Case{"zero", "0", true}, Case{"not a number", "not-a-pid", false}}) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(pid_file(), c.content);
    AgentProcess agent(options({"--dry-run", "--no-tray"}));
    ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
    EXPECT_EQ(testing_support::read_file(pid_file()),
              c.rewritten ? std::to_string(agent.pid()) : c.content);
    EXPECT_EQ(agent.output().find("Agent already running"), std::string::npos);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(pid_file()));  // removed at the end of a headless run either way
  }
}

TEST_F(AgentRun, OneShotCommandsAndStartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string output;
    bool logs_created;
  };
  const std::string bin = HALVEX_AGENT_BINARY;
  const std::vector<Case> cases = {
      {"version wins over status",
       {"--version", "--status"},
       {},
       0,
       "HalvexCybersecurity Agent v1.0.2\n",
       false},
      {"usage error",
       {"--frobnicate"},
       {},
       2,
       "error: unrecognized arguments: --frobnicate",
       false},
      {"non-integer interval in the environment",
       {"--dry-run"},
       {{"HALVEX_SCAN_INTERVAL", "fast"}},
       2,
       "HALVEX_SCAN_INTERVAL must be a whole number of seconds, not 'fast'",
       false},
      {"version whatever the intervals hold",
       {"--version"},
       {{"HALVEX_SCAN_INTERVAL", "abc"}, {"HALVEX_MONITOR_INTERVAL", "1m"}},
       0,
       "HalvexCybersecurity Agent v1.0.2\n",
       false},
      {"status whatever the intervals hold",
       {"--status"},
       {{"HALVEX_SCAN_INTERVAL", "abc"}, {"HALVEX_API_URL", "http://127.0.0.1:9"}},
       0,
       "  Token:     not set\n",
       false},
      {"a run without a token refuses the interval before it enrols",
       {"--no-tray"},
       {{"HALVEX_MONITOR_INTERVAL", "soon"}, {"HALVEX_API_URL", "http://127.0.0.1:9"}},
       2,
       "HALVEX_MONITOR_INTERVAL must be a whole number of seconds, not 'soon'",
       false},
      {"enrolment gate without token",
       {"--no-tray"},
       // The discard port: refused on loopback. A display lets a user approve in a browser.
       {{"HALVEX_API_URL", "http://127.0.0.1:9"}, {"DISPLAY", ":99"}},
       1,
       "\nAlternatively:\n  " + bin + " --activate CODE   (headless / SSH)\n  " + bin +
           " --dry-run         (local only)\n",
       true},
      {"a service without token stops for good until enrolled",
       {"--no-tray"},
       {{"HALVEX_API_URL", "http://127.0.0.1:9"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       78,
       "[ERROR   ] halvex.unified: Not enrolled, and no terminal or desktop to approve the "
       "enrolment in: run \"" +
           bin + " --activate CODE\" once",
       true},
  };
  // Each case starts without the agent directory, so whether logs exist reflects this case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agent_home());
    auto o = options(c.args);
    // Replaces the environment for the case: cases with no entries run with an empty one.
    o.env = c.env;
    auto [status, out] = testing_support::run_agent(o);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(fs::exists(agent_home() / "logs"), c.logs_created);
    EXPECT_FALSE(fs::exists(pid_file()));
  }
}

// With a regular file at the logs path, the directory cannot be created and start-up exits with 1.
TEST_F(AgentRun, UnwritableLogDirectoryEndsStartUp) {
  // A file where the logs directory belongs cannot be made into one, even by root.
  testing_support::write_file(agent_home() / "logs", "in the way");
  auto [status, out] = testing_support::run_agent(options({"--dry-run", "--no-tray"}));
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot set up logging"), std::string::npos) << out;
}

TEST_F(AgentRun, SmallIntervalsAreRaisedWithAWarning) {
  auto o = options({"--dry-run", "--no-tray"});
  // An interval of 0 does not stop the run. It is raised to 1 second, with the warning checked
  // below.
  o.env = {{"HALVEX_MONITOR_INTERVAL", "0"}};
  AgentProcess agent(o);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  EXPECT_NE(agent.output().find("HALVEX_MONITOR_INTERVAL=0 is below 1 second; using 1"),
            std::string::npos);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace
