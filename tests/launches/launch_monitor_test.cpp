// The launch monitor on real short-lived processes: each of the agent's own rules fires on a
// stand-in started the way the rule expects (harmless copies under telling names, real shells
// against a loopback listener, a program run from /dev/shm and from a memfd), with the rule's
// ATT&CK ids in the event; a 50 ms process named like a miner is reported by the tool-name
// pattern; the user's rules folder is read, and a bad rule in it is skipped by name.
#include "endpoint/monitor/launch_monitor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "endpoint/event_log.h"
#include "endpoint/monitor/process_snapshot.h"
#include "tests/endpoint/monitor_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/recorded_log.h"

namespace {

using namespace std::chrono_literals;
using endpoint::monitor::LaunchMonitor;
using endpoint::monitor::ProcessMonitor;
using endpoint::monitor::ProcessSnapshots;
using monitor_test::AlertStore;
using monitor_test::StoredAlert;
using testing_support::ChildProcess;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

fs::path standin_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "launch_standin";
}

class LaunchMonitorTest : public ::testing::Test {
 protected:
  LaunchMonitorTest() {
    fs::create_directories(bin_);
    fs::create_directories(rules_);
    store_.manager().set_event_log(&events_);
  }
  ~LaunchMonitorTest() override { store_.manager().set_event_log(nullptr); }

  std::unique_ptr<LaunchMonitor> start_monitor() {
    LaunchMonitor::Options options;
    options.rules_dir = rules_;
    auto monitor = std::make_unique<LaunchMonitor>(store_.manager(), processes_, options);
    monitor->start();
    return monitor;
  }

  fs::path standin(const std::string& name) {
    return testing_support::copy_executable(standin_path(), bin_ / name);
  }

  // A shell line run with the stand-ins first on PATH. The trailing command keeps the shell
  // itself alive until the line is done (a shell that only runs builtins and then replaces
  // itself by its last command may be gone within a millisecond).
  ChildProcess shell(const std::string& line) {
    return ChildProcess::exec("/bin/bash",
                              {"bash", "-c", "PATH=" + bin_.string() + ":$PATH; " + line + "; true"});
  }

  // Waits (up to 20 s, returning early) until `done` holds for the alerts stored so far.
  std::vector<StoredAlert> wait_for(const std::function<bool(const std::vector<StoredAlert>&)>& done,
                                    std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto& alert : store_.take()) alerts_.push_back(std::move(alert));
      if (done(alerts_) || std::chrono::steady_clock::now() > deadline) return alerts_;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<StoredAlert> wait_for_title(const std::string& title, int pid) {
    return wait_for([&](const std::vector<StoredAlert>& alerts) {
      return std::any_of(alerts.begin(), alerts.end(), [&](const StoredAlert& a) {
        return a.title == title && (pid == 0 || a.details.value("pid", 0) == pid);
      });
    });
  }

  // The ATT&CK technique ids the event log carries for events with this title.
  std::set<std::string> techniques_of(const std::string& title) {
    std::set<std::string> out;
    std::ifstream in(events_path_);
    std::string line;
    while (std::getline(in, line)) {
      auto event = Json::parse(line, nullptr, false);
      if (event.is_discarded() || event.value("type_name", "") != title) continue;
      for (const auto& id : event["mitre_techniques"]) out.insert(id.get<std::string>());
    }
    return out;
  }

  testing_support::TempDir dir_{"halvex-launches"};
  const fs::path bin_ = dir_ / "bin";
  const fs::path rules_ = dir_ / "rules";
  const fs::path events_path_ = dir_ / "events.ndjson";
  AlertStore store_;
  endpoint::EventLog events_{events_path_, "test-device"};
  ProcessSnapshots snapshots_;
  ProcessMonitor processes_{store_.manager(), snapshots_};
  std::vector<StoredAlert> alerts_;
};

TEST_F(LaunchMonitorTest, EachOwnRuleFiresOnItsStandInWithItsAttackIds) {
  for (const char* name : {"curl", "nc", "socat", "python3", "perl", "crontab", "pkill"}) {
    standin(name);
  }
  auto listener = testing_support::listen_on("127.0.0.1");
  const std::string port = std::to_string(listener.local_port());
  const fs::path keys = dir_ / "home" / ".ssh" / "authorized_keys";
  auto monitor = start_monitor();

  // Each stand-in runs until its rule's alert is stored. Discovery itself may, rarely on a
  // loaded machine, miss a start (its hit rate is measured in bench/launch_bench.cpp); a stand-in
  // whose alert has not come within 5 s is run once more, up to three times in all.
  struct Case {
    std::function<ChildProcess()> run;
    std::string title;
    std::string technique;
  };
  const std::vector<Case> cases = {
      {[&] { return shell("curl -s http://127.0.0.1:" + port + "/install.sh | sh; sleep 0.3"); },
       "Sigma: Download piped into a shell", "T1105"},
      {[&] { return shell("echo ZWNobyBoaQ== | base64 -d | sh; sleep 0.3"); },
       "Sigma: Decoded text piped into a shell", "T1140"},
      {[&] { return shell("exec 3<>/dev/tcp/127.0.0.1/" + port + "; sleep 0.3"); },
       "Sigma: Shell redirected to a network socket", "T1059.004"},
      {[&] { return ChildProcess::exec(bin_ / "nc", {"nc", "-e", "/bin/sh", "127.0.0.1", port}); },
       "Sigma: Netcat running a program for a remote peer", "T1095"},
      {[&] {
         return ChildProcess::exec(bin_ / "socat",
                                   {"socat", "exec:/bin/sh,pty,stderr", "tcp:127.0.0.1:" + port});
       },
       "Sigma: Socat joining a program to a network connection", "T1095"},
      {[&] {
         return ChildProcess::exec(
             bin_ / "python3",
             {"python3", "-c",
              "import socket,os,pty;s=socket.socket();s.connect(('127.0.0.1'," + port +
                  "));os.dup2(s.fileno(),0);pty.spawn('/bin/sh')"});
       },
       "Sigma: Python one-liner wiring a socket to a shell", "T1059.006"},
      {[&] {
         return ChildProcess::exec(bin_ / "perl",
                                   {"perl", "-e",
                                    "use Socket;socket(S,PF_INET,SOCK_STREAM,getprotobyname('tcp'));"
                                    "exec('/bin/sh -i');"});
       },
       "Sigma: Perl one-liner wiring a socket to a shell", "T1059"},
      {[&] { return shell("history -c; unset HISTFILE; sleep 0.3"); },
       "Sigma: Shell history cleared or switched off", "T1070.003"},
      {[&] {
         return shell("LD_PRELOAD=" + (dir_ / ".hidden" / "hook.so").string() +
                      " exec /bin/sleep 0.4 2>/dev/null");
       },
       "Sigma: Library preloaded from a user-writable folder", "T1574.006"},
      {[&] { return shell("crontab -; sleep 0.3"); },
       "Sigma: Scheduled task or user service set up by a script", "T1053.003"},
      {[&] {
         return shell("mkdir -p " + keys.parent_path().string() +
                      "; echo 'ssh-ed25519 AAAA planted' >> " + keys.string() + "; sleep 0.3");
       },
       "Sigma: Key added to authorized_keys from a command line", "T1098.004"},
      {[&] { return ChildProcess::exec(bin_ / "pkill", {"pkill", "-f", "halvexcybersecurity"}); },
       "Sigma: Security agent stopped or disabled", "T1562.001"},
  };
  auto fired = [](const std::string& title) {
    return [title](const std::vector<StoredAlert>& alerts) {
      return std::any_of(alerts.begin(), alerts.end(),
                         [&](const StoredAlert& a) { return a.title == title; });
    };
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 3 && !fired(c.title)(alerts_); ++attempt) {
      auto child = c.run();
      wait_for(fired(c.title), 5s);
    }
    EXPECT_TRUE(fired(c.title)(alerts_)) << c.title;
  }

  // A copy run from /dev/shm that removes itself once started.
  const fs::path shm = "/dev/shm/halvex-launch-test-" + std::to_string(::getpid());
  testing_support::copy_executable(standin_path(), shm);
  auto dropped = ChildProcess::exec(shm, {"payload", "--hold-ms", "800"});
  std::this_thread::sleep_for(100ms);
  fs::remove(shm);

  // A program run from an anonymous memory file.
  const pid_t fileless = ::fork();
  ASSERT_GE(fileless, 0);
  if (fileless == 0) {
    const int fd = ::memfd_create("payload", 0);
    std::ifstream in(standin_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ::_exit(127);
    }
    char* argv[] = {const_cast<char*>("payload"), nullptr};
    ::fexecve(fd, argv, environ);
    ::_exit(127);
  }

  wait_for_title("Sigma: Program run from an anonymous memory file", fileless);
  wait_for_title("Sigma: Program whose executable was deleted", dropped.pid());
  wait_for_title("Sigma: Program run from a temporary or hidden folder", dropped.pid());
  int status = 0;
  ::waitpid(fileless, &status, 0);
  monitor->stop();
  store_.take();

  std::map<std::string, int> per_title;
  for (const auto& alert : alerts_) {
    if (alert.source != "sigma") continue;
    ++per_title[alert.title];
    EXPECT_EQ(alert.category, "process");
    for (const char* key : {"rule_id", "rule_file", "pid", "image", "command_line", "parent_image"}) {
      EXPECT_TRUE(alert.details.contains(key)) << alert.title << " lacks " << key;
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(per_title.count(c.title), 1u) << c.title;
    EXPECT_TRUE(techniques_of(c.title).contains(c.technique))
        << c.title << " should carry " << c.technique;
  }
  EXPECT_TRUE(per_title.count("Sigma: Program run from an anonymous memory file"));
  EXPECT_TRUE(techniques_of("Sigma: Program run from an anonymous memory file").contains("T1620"));
  EXPECT_TRUE(per_title.count("Sigma: Program whose executable was deleted"));
  EXPECT_TRUE(per_title.count("Sigma: Program run from a temporary or hidden folder"));
  // The critical reverse-shell rule maps to the critical severity.
  for (const auto& alert : alerts_) {
    if (alert.title == "Sigma: Shell redirected to a network socket") {
      EXPECT_EQ(alert.severity, "critical");
    }
  }
}

// A miner that lives 50 ms, started and ended between two periodic scans, is still reported by
// the tool-name pattern, once per process.
TEST_F(LaunchMonitorTest, AFiftyMillisecondMinerIsReported) {
  const auto xmrig = testing_support::copy_executable("/bin/sleep", bin_ / "xmrig");
  auto monitor = start_monitor();
  constexpr int RUNS = 5;
  std::set<int> pids;
  for (int i = 0; i < RUNS; ++i) {
    auto child = ChildProcess::exec(xmrig, {"xmrig", "0.05"});
    pids.insert(child.pid());
    child.wait_exit(5s);
  }
  auto reported = [&](const std::vector<StoredAlert>& alerts) {
    std::set<int> seen;
    for (const auto& a : alerts) {
      if (a.title == "Suspicious process detected: xmrig" && pids.contains(a.details.value("pid", 0))) {
        seen.insert(a.details.value("pid", 0));
      }
    }
    return seen.size();
  };
  const auto alerts = wait_for([&](const auto& all) { return reported(all) == RUNS; });
  // Under a loaded machine a start may rarely slip by; nearly all must be seen.
  EXPECT_GE(reported(alerts), RUNS - 1u);
  std::map<int, int> per_pid;
  for (const auto& a : alerts) {
    if (a.title.starts_with("Suspicious process")) ++per_pid[a.details.value("pid", 0)];
  }
  for (const auto& [pid, count] : per_pid) EXPECT_EQ(count, 1) << "pid " << pid;
  // The periodic scan that follows does not report it again (nor anything it reported).
  processes_.scan();
  for (const auto& a : store_.take()) EXPECT_FALSE(pids.contains(a.details.value("pid", 0)));
}

TEST_F(LaunchMonitorTest, TheUsersFolderAddsRulesAndSkipsABadOneByName) {
  std::ofstream(rules_ / "mine.yml") << "title: My marker program\nid: mine-1\nlevel: low\n"
                                        "tags: [attack.t1204]\n"
                                        "logsource: {category: process_creation, product: linux}\n"
                                        "detection:\n  sel:\n    Image|endswith: /marker-tool\n"
                                        "  condition: sel\n";
  std::ofstream(rules_ / "broken.yml") << "title: Counting\nlogsource: {category: process_creation}\n"
                                          "detection:\n  sel:\n    Image: /x\n"
                                          "  condition: sel | count() > 3\n";
  std::ofstream(rules_ / "notes.txt") << "not a rule";
  testing_support::RecordedLog log;
  auto monitor = start_monitor();
  EXPECT_EQ(log.count_containing("broken.yml skipped: aggregation in the condition"), 1u);
  EXPECT_EQ(log.count_containing("Sigma rules loaded:"), 1u);
  standin("marker-tool");
  auto child = ChildProcess::exec(bin_ / "marker-tool", {"marker-tool"});
  const auto alerts = wait_for_title("Sigma: My marker program", child.pid());
  auto mine = monitor_test::with(alerts, "rule_id", std::string("mine-1"));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].severity, "low");
  EXPECT_EQ(mine[0].details["rule_file"], (rules_ / "mine.yml").string());
  EXPECT_EQ(mine[0].details["image"], (bin_ / "marker-tool").string());
}

}  // namespace
