// The process monitor on real processes (copies of harmless programs under telling names, shells
// holding loopback connections, privileged listeners) and, for the CPU figures and the per-pid
// marks, on a fixture /proc tree with a clock of the test's own.
#include "endpoint/monitor/process_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tests/endpoint/monitor_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_proc.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/recorded_log.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using endpoint::monitor::ProcessMonitor;
using endpoint::monitor::ProcessSnapshots;
using monitor_test::AlertStore;
using monitor_test::StoredAlert;
using monitor_test::with;
using testing_support::ChildProcess;
using testing_support::FakeProc;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;
namespace fs = std::filesystem;

// Gives the user name for the real uid, or the uid as a number when the passwd database has no
// entry for it; the expected "running as" text and "username" detail are built from it.
std::string current_user() {
  passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : std::to_string(::getuid());
}

// HALVEX_QUARANTINE_MODE for the life of the object.
struct QuarantineMode : testing_support::ScopedEnv {
  // Passing std::nullopt gives the monitor no mode from the environment, and
  // ToolNamesRaiseOneAlertPerPid shows that it then reports "alert".
  explicit QuarantineMode(std::optional<std::string> value)
      : ScopedEnv("HALVEX_QUARANTINE_MODE", std::move(value)) {}
};

// Each test gets a temporary directory for the copied executables and an alert store whose manager
// every monitor reports to. The tests rely on take() returning only the alerts raised since the
// previous take.
class ProcessMonitorTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  AlertStore store_;
};

// Four sleeps run under different names. The exact name and the same name in other letter case
// both match, while "xmrig-proxy" does not, so matching is on the whole name and not on a prefix.
TEST_F(ProcessMonitorTest, ToolNamesRaiseOneAlertPerPid) {
  QuarantineMode mode(std::nullopt);
  auto xmrig = testing_support::copy_executable("/bin/sleep", dir_ / "xmrig");
  auto upper = testing_support::copy_executable("/bin/sleep", dir_ / "XMRig");
  auto lookalike = testing_support::copy_executable("/bin/sleep", dir_ / "xmrig-proxy");
  // Two processes come from the same executable, so the one-alert-per-pid rule is checked for
  // distinct pids sharing one name.
  auto first = ChildProcess::exec(xmrig, {"xmrig", "300"});
  auto second = ChildProcess::exec(xmrig, {"xmrig", "300"});
  auto mixed = ChildProcess::exec(upper, {"XMRig", "300"});
  auto other = ChildProcess::exec(lookalike, {"xmrig-proxy", "300"});

  ProcessSnapshots snapshots;
  ProcessMonitor monitor(store_.manager(), snapshots);
  EXPECT_EQ(monitor.quarantine_mode(), "alert");
  monitor.scan();
  // A second scan over the same processes must not raise their alerts again.
  monitor.scan();
  auto alerts = store_.take();

  for (auto* child : {&first, &second}) {
    auto mine = with(alerts, "pid", child->pid());
    ASSERT_EQ(mine.size(), 1u);
    const StoredAlert& a = mine[0];
    EXPECT_EQ(a.severity, "high");
    EXPECT_EQ(a.category, "process");
    EXPECT_EQ(a.source, "process_monitor");
    EXPECT_EQ(a.title, "Suspicious process detected: xmrig");
    EXPECT_EQ(a.description,
              "PID " + std::to_string(child->pid()) + " running as " + current_user());
    // The JSON type keeps insertion order, so this also checks the order in which the monitor
    // fills the details.
    EXPECT_EQ(a.keys(), (Keys{"pid", "name", "exe", "username", "quarantined"}));
    EXPECT_EQ(a.details["name"], "xmrig");
    EXPECT_EQ(a.details["exe"], xmrig.string());
    EXPECT_EQ(a.details["username"], current_user());
    EXPECT_EQ(a.details["quarantined"], false);
  }
  auto shown = with(alerts, "pid", mixed.pid());
  ASSERT_EQ(shown.size(), 1u);
  // The title keeps the process's own spelling even though the match ignored case.
  EXPECT_EQ(shown[0].title, "Suspicious process detected: XMRig");
  EXPECT_TRUE(with(alerts, "pid", other.pid()).empty());
  // In alert mode nothing is killed.
  EXPECT_TRUE(first.running() && second.running() && mixed.running());
}

TEST_F(ProcessMonitorTest, QuarantineModes) {
  // A miner name no other test runs: a kill mode kills every process of the user by that name,
  // the children of tests running alongside included.
  auto program = testing_support::copy_executable("/bin/sleep", dir_ / "bfgminer");
  // ignores_sigterm makes the child ignore SIGTERM. killed is the expected value of the log line
  // and of the "quarantined" flag. ended_by is the signal expected to end the child, or 0 when it
  // must live.
  struct Case {
    std::string mode;
    std::optional<std::string> changed_later;  // set after the monitor was built
    bool ignores_sigterm;
    bool killed;
    int ended_by;
  };
  // "KILL" in capitals is not taken as a kill mode. The last case starts in "alert" and switches
  // the variable to "kill" only after construction, and the process must still survive.
  const std::vector<Case> cases = {
      {"kill", std::nullopt, true, true, SIGKILL},  // ignores the request: forced after 3 s
      {"kill+alert", std::nullopt, false, true, SIGTERM},
      {"KILL", std::nullopt, true, false, 0},
      {"alert", "kill", true, false, 0},  // read once, when monitoring starts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The variable is set before the monitor is built, because the constructor is where the mode
    // is read.
    QuarantineMode mode(c.mode);
    ProcessSnapshots snapshots;
    ProcessMonitor monitor(store_.manager(), snapshots);
    // This changes the variable after construction, so a mode read later would show up as a kill
    // in the last case.
    if (c.changed_later) common::env::set("HALVEX_QUARANTINE_MODE", *c.changed_later);
    auto child =
        ChildProcess::exec(program, {"bfgminer", "300"}, {.ignore_sigterm = c.ignores_sigterm});
    const std::string pid = std::to_string(child.pid());

    // The recorder is created before the scan, so the quarantine log line is captured.
    testing_support::RecordedLog log;
    monitor.scan();
    auto alerts = with(store_.take(), "pid", child.pid());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(log.has("endpoint.monitor.process", "WARNING",
                      "QUARANTINED: killed PID " + pid + " (bfgminer)"),
              c.killed);
    EXPECT_EQ(alerts[0].details["quarantined"], c.killed);
    if (c.killed) {
      EXPECT_EQ(alerts[0].title, "Suspicious process killed: bfgminer");
      EXPECT_EQ(alerts[0].description,
                "PID " + pid + " running as " + current_user() + " — KILLED");
      // The 10 s wait leaves room for the 3 s grace period before SIGKILL in the case that ignores
      // SIGTERM.
      auto status = child.wait_exit(10s);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status));
      // SIGTERM means the polite request ended the child; SIGKILL means the monitor had to force
      // it.
      EXPECT_EQ(WTERMSIG(*status), c.ended_by);
    } else {
      EXPECT_EQ(alerts[0].title, "Suspicious process detected: bfgminer");
      EXPECT_TRUE(child.running());
    }
  }
}

// The kill is attempted on a pid with no real process, so it fails with ESRCH. The alert then
// falls back to the "detected" wording with quarantined false.
TEST_F(ProcessMonitorTest, FailedKillIsReportedAsDetected) {
  QuarantineMode mode("kill");
  FakeProc proc;
  // An empty but readable tcp table, so the scan can read the socket table and no connections are
  // listed.
  proc.set_net("tcp", {});
  // A pid no process can have on this machine: the kill finds nothing.
  constexpr int GONE = 2147483000;
  proc.put({.pid = GONE, .comm = "xmrig", .arguments = {"xmrig"}});
  // The snapshots read processes from the fixture tree instead of the live /proc.
  ProcessSnapshots snapshots({.proc_root = proc.root(), .use_netlink = false});
  ProcessMonitor monitor(store_.manager(), snapshots);
  testing_support::RecordedLog log;
  monitor.scan();
  EXPECT_TRUE(log.has("endpoint.monitor.process", "WARNING",
                      "Failed to kill PID 2147483000 (xmrig): No such process"));
  auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Suspicious process detected: xmrig");
  // The fixture entry has no user set and is expected to be reported as root.
  EXPECT_EQ(alerts[0].description, "PID 2147483000 running as root");
  EXPECT_EQ(alerts[0].details["quarantined"], false);
}

// One shell holds an established loopback connection and must raise a single critical alert. The
// other shell holds only a listening socket and must raise none.
TEST_F(ProcessMonitorTest, ShellWithARemoteConnectionOnce) {
  QuarantineMode mode(std::nullopt);
  auto server = testing_support::listen_on();
  auto client = testing_support::connect_to("127.0.0.1", server.local_port(), true);
  // The client's local port is saved now, because the socket is closed below.
  const std::uint16_t client_port = client.local_port();
  // The shells read their commands from a pipe that never delivers any.
  int commands[2];
  // The test keeps the write end open and never writes, so each shell blocks reading stdin and
  // stays alive through both scans.
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  auto shell =
      ChildProcess::exec("/bin/sh", {"sh"}, {.keep_fds = {client.fd()}, .stdin_fd = commands[0]});
  // This closes the test's copy, so the shell is the only process holding the connection.
  client.close();
  auto only_listening = testing_support::listen_on();
  auto quiet = ChildProcess::exec("/bin/sh", {"sh"},
                                  {.keep_fds = {only_listening.fd()}, .stdin_fd = commands[0]});
  only_listening.close();

  ProcessSnapshots snapshots;
  ProcessMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  monitor.scan();
  auto alerts = store_.take();
  ::close(commands[0]);
  ::close(commands[1]);

  auto mine = with(alerts, "pid", shell.pid());
  ASSERT_EQ(mine.size(), 1u);
  const std::string pid = std::to_string(shell.pid());
  EXPECT_EQ(mine[0].severity, "critical");
  EXPECT_EQ(mine[0].title, "Reverse shell detected: sh");
  EXPECT_EQ(mine[0].description, "PID " + pid + " (sh) has 1 remote connection(s)");
  EXPECT_EQ(mine[0].keys(), (Keys{"pid", "name", "connections"}));
  ASSERT_EQ(mine[0].details["connections"].size(), 1u);
  const Json& connection = mine[0].details["connections"][0];
  // Comparing the dumps checks the key order of the connection object as well as its values.
  EXPECT_EQ(connection.dump(), Json({{"remote_addr", "127.0.0.1"},
                                     {"remote_port", server.local_port()},
                                     {"local_port", client_port}})
                                   .dump());
  // A shell with only a listening socket is not a reverse shell.
  EXPECT_TRUE(with(alerts, "pid", quiet.pid()).empty());
}

// This tries ports 700, 707, … up to 994. EACCES means the run lacks the privilege, so the test is
// skipped; any other error, such as the port being in use, moves on to the next port.
TEST_F(ProcessMonitorTest, PrivilegedListenerPresentAtTheFirstScan) {
  QuarantineMode mode(std::nullopt);
  std::optional<testing_support::Socket> listener;
  for (std::uint16_t port = 700; port < 1000 && !listener; port += 7) {
    try {
      listener = testing_support::listen_on("127.0.0.1", port);
    } catch (const std::system_error& e) {
      if (e.code().value() == EACCES) GTEST_SKIP() << "binding a port below 1024 is not permitted";
    }
  }
  ASSERT_TRUE(listener) << "no free port below 1024";
  const std::uint16_t port = listener->local_port();
  // The held child renames itself to "privlisten" and keeps the listening socket that was passed
  // in.
  auto child = ChildProcess::hold([] { ::prctl(PR_SET_NAME, "privlisten"); },
                                  {.keep_fds = {listener->fd()}});
  // After the test's copy is closed, the listener belongs only to the child.
  listener->close();

  ProcessSnapshots snapshots;
  ProcessMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  // The listener existed at the first scan and is still reported once; the second scan adds
  // nothing.
  monitor.scan();
  auto mine = with(store_.take(), "pid", child.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].severity, "medium");
  EXPECT_EQ(mine[0].title, "New listener on privileged port: privlisten");
  EXPECT_EQ(mine[0].description, "PID " + std::to_string(child.pid()) +
                                     " listening on port(s): " + std::to_string(port));
  EXPECT_EQ(mine[0].keys(), (Keys{"pid", "name", "ports"}));
  // Only the listening port appears in the details, as a JSON array.
  EXPECT_EQ(mine[0].details["ports"], Json::array({port}));
}

// A fixture tree whose CPU counters and clock the test moves.
class FixtureMonitor : public ProcessMonitorTest {
 protected:
  // hz_ is the kernel's clock-tick rate. The tests use it to turn CPU seconds into the utime ticks
  // written to the fixture.
  FixtureMonitor() {
    proc_.set_net("tcp", {});
    hz_ = static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  FakeProc proc_;
  std::chrono::steady_clock::time_point now_{};
  // The clock lambda returns now_, so the elapsed time between scans is whatever the test adds to
  // it.
  ProcessSnapshots snapshots_{{.proc_root = proc_.root(), .use_netlink = false},
                              [this] { return now_; }};
  double hz_ = 100;
};

TEST_F(FixtureMonitor, SustainedHighCpuOncePerEpisode) {
  QuarantineMode mode(std::nullopt);
  ProcessMonitor monitor(store_.manager(), snapshots_);
  // Both processes keep the same start_time across steps, so each scan sees the same processes.
  // idle's utime never moves, so it never alerts.
  FakeProc::Process busy{.pid = 300, .comm = "busy", .start_time = 7};
  FakeProc::Process idle{.pid = 301, .comm = "idle", .start_time = 7};
  struct Step {
    double percent;  // over the 40 s since the previous scan
    int checks;      // of the alert this scan raises; 0 for none
  };
  const std::vector<Step> steps = {
      {0, 0},                              // first sighting reads 0
      {95.25, 0}, {95.25, 0}, {95.25, 3},  // the fourth scan that sees it
      {99, 0},                             // still the same episode
      {80, 0},                             // not above the threshold: the episode ends
      {81, 0},    {81, 0},    {81, 3},
  };
  double cpu_seconds = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now_ += 40s;
    // CPU time accumulates. For example, the second step adds 95.25 / 100 × 40 = 38.1 s.
    cpu_seconds += steps[i].percent / 100 * 40;
    // Adding 0.5 rounds to the nearest tick, for example 38.1 s × 100 Hz = 3810 ticks.
    busy.utime = static_cast<std::uint64_t>(cpu_seconds * hz_ + 0.5);
    proc_.put(busy);
    proc_.put(idle);
    monitor.scan();
    auto alerts = store_.take();
    if (steps[i].checks == 0) {
      EXPECT_TRUE(alerts.empty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    // The title and description use the percentage truncated to an integer, so 95.25 is shown as
    // "95".
    const std::string whole = std::to_string(static_cast<int>(steps[i].percent));
    EXPECT_EQ(alerts[0].severity, "medium");
    EXPECT_EQ(alerts[0].title, "Sustained high CPU: busy (" + whole + "%)");
    EXPECT_EQ(alerts[0].description, "PID 300 at " + whole + "% CPU for 3 checks");
    EXPECT_EQ(alerts[0].keys(), (Keys{"pid", "name", "cpu_percent", "checks"}));
    // The figure is compared with a tolerance because it is rebuilt from whole ticks.
    EXPECT_NEAR(alerts[0].details["cpu_percent"].get<double>(), steps[i].percent, 1e-6);
    EXPECT_EQ(alerts[0].details["checks"], steps[i].checks);
  }
}

TEST_F(FixtureMonitor, MarksBelongToThePidUntilItIsGone) {
  QuarantineMode mode(std::nullopt);
  // The last argument of each line is the socket number that the processes' .sockets lists refer
  // to. sshd holds sockets 1, 2 and 3: two on port 22 and one on 8080. Only "22, 22" is expected,
  // so 8080 is left out and duplicate ports are kept.
  proc_.set_net("tcp", {
                           FakeProc::tcp4_line(0, "0.0.0.0", 22, "0.0.0.0", 0, 0x0A, 1),
                           FakeProc::tcp4_line(1, "127.0.0.1", 22, "0.0.0.0", 0, 0x0A, 2),
                           FakeProc::tcp4_line(2, "0.0.0.0", 8080, "0.0.0.0", 0, 0x0A, 3),
                           FakeProc::tcp4_line(3, "0.0.0.0", 80, "0.0.0.0", 0, 0x0A, 4),
                           FakeProc::tcp4_line(4, "0.0.0.0", 2222, "0.0.0.0", 0, 0x0A, 5),
                       });
  proc_.put({.pid = 1, .comm = "xmrig", .sockets = {4}});  // never examined
  proc_.put({.pid = 40, .comm = "nmap", .state = 'Z'});    // a zombie is skipped
  // The start_time lets the later scans replace pid 60 with a different start time.
  proc_.put({.pid = 60, .comm = "XMRIG", .start_time = 100});
  proc_.put({.pid = 70, .comm = "daemon"});
  proc_.put({.pid = 71, .comm = "sshd", .sockets = {3, 2, 1}});
  // Socket 5 is a listener on 2222, so this shell has no remote connection and no port that counts
  // as privileged.
  proc_.put({.pid = 80, .comm = "bash", .sockets = {5}});  // a shell that only listens
  ProcessMonitor monitor(store_.manager(), snapshots_);

  monitor.scan();
  auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].title, "Suspicious process detected: XMRIG");
  EXPECT_EQ(alerts[1].title, "New listener on privileged port: sshd");
  EXPECT_EQ(alerts[1].description, "PID 71 listening on port(s): 22, 22");
  EXPECT_EQ(alerts[1].details["ports"], Json::array({22, 22}));

  // A pid taken over by another process is the same process; a listener opened after the first
  // sighting is not new.
  proc_.put({.pid = 60, .comm = "xmrig", .start_time = 200});
  // daemon now listens on port 80, but the pid was already seen at the first scan, so no alert
  // follows.
  proc_.put({.pid = 70, .comm = "daemon", .sockets = {4}});
  monitor.scan();
  EXPECT_TRUE(store_.take().empty());

  // Gone for one scan, then back: new again, with no marks.
  proc_.remove(60);
  proc_.remove(70);
  // This is the scan that sees both pids missing, so their marks are dropped.
  monitor.scan();
  EXPECT_TRUE(store_.take().empty());
  // Once back, pid 60 alerts again on its name, and pid 70 alerts again on its port 80 listener.
  proc_.put({.pid = 60, .comm = "xmrig", .start_time = 300});
  proc_.put({.pid = 70, .comm = "daemon", .sockets = {4}});
  monitor.scan();
  alerts = store_.take();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].title, "Suspicious process detected: xmrig");
  EXPECT_EQ(alerts[1].description, "PID 70 listening on port(s): 80");
}

TEST_F(FixtureMonitor, UnreadableSocketTableLeavesOnlyTheConnections) {
  QuarantineMode mode(std::nullopt);
  // A single connection on socket 7, which the bash process below holds.
  const std::vector<std::string> table = {
      FakeProc::tcp4_line(0, "10.0.0.9", 40000, "10.3.0.1", 4444, 1, 7),
  };
  // A directory at the table's path exists but cannot be read as a file, so reading the table
  // fails.
  auto break_table = [&] {
    fs::remove(proc_.root() / "net" / "tcp");
    fs::create_directories(proc_.root() / "net" / "tcp");  // there, but not readable as a file
  };
  // remove_all is needed because the path is a directory while the table is broken.
  auto mend_table = [&] {
    fs::remove_all(proc_.root() / "net" / "tcp");
    proc_.set_net("tcp", table);
  };
  proc_.put({.pid = 60, .comm = "xmrig"});
  proc_.put({.pid = 80, .comm = "bash", .sockets = {7}});
  ProcessMonitor monitor(store_.manager(), snapshots_);
  testing_support::RecordedLog log;
  const std::string warning_start = "Cannot read the socket table (";
  auto warnings = [&] { return log.count_containing(warning_start); };

  break_table();
  monitor.scan();
  auto alerts = store_.take();
  // The name check works without the socket table.
  ASSERT_EQ(alerts.size(), 1u) << "the name still counts; the shell's connection is not known";
  EXPECT_EQ(alerts[0].title, "Suspicious process detected: xmrig");
  EXPECT_EQ(warnings(), 1u);
  auto lines = log.messages("endpoint.monitor.process");
  // The failing scan logs exactly one line under this logger.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("): processes are examined without their connections until it can be "
                          "read again"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(log.has("endpoint.monitor.process", "WARNING", lines[0]));

  // The table is still broken. A new process is still examined by name, but no second warning is
  // logged.
  proc_.put({.pid = 61, .comm = "nmap"});
  monitor.scan();
  alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Suspicious process detected: nmap");
  EXPECT_EQ(warnings(), 1u) << "one warning per episode";

  // Readable again: the shell's connection is seen; a later failure is a new episode.
  mend_table();
  // The readable table reveals bash's connection. The earlier name alerts are not repeated, and an
  // INFO line marks the recovery.
  monitor.scan();
  alerts = store_.take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Reverse shell detected: bash");
  EXPECT_TRUE(log.has("endpoint.monitor.process", "INFO", "The socket table can be read again"));
  break_table();
  // The new failure raises no alerts, since every process was already seen, and it logs a fresh
  // warning.
  monitor.scan();
  EXPECT_TRUE(store_.take().empty());
  EXPECT_EQ(warnings(), 2u);
}

}  // namespace
