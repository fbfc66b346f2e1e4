// The connection monitor on real loopback connections held by child processes, and on fixture
// socket tables for the owners the system hides and the address memory limit.
#include "endpoint/monitor/network_monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "endpoint/monitor/process_monitor.h"
#include "tests/endpoint/monitor_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_proc.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/recorded_log.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using endpoint::monitor::NetworkMonitor;
using endpoint::monitor::ProcessMonitor;
using endpoint::monitor::ProcessSnapshots;
using monitor_test::AlertStore;
using monitor_test::StoredAlert;
using monitor_test::with;
using testing_support::ChildProcess;
using testing_support::connect_to;
using testing_support::FakeProc;
using testing_support::listen_on;
using Keys = std::vector<std::string>;
namespace fs = std::filesystem;

std::vector<StoredAlert> of_severity(const std::vector<StoredAlert>& alerts,
                                     const std::string& severity) {
  std::vector<StoredAlert> out;
  for (const auto& a : alerts) {
    if (a.severity == severity) out.push_back(a);
  }
  return out;
}

// A child named `name` holding `count` connections to each of `targets`.
ChildProcess client(const char* name, std::vector<std::pair<std::string, std::uint16_t>> targets,
                    int count = 1) {
  return ChildProcess::hold([&] {
    ::prctl(PR_SET_NAME, name);
    for (const auto& [ip, port] : targets) {
      for (int i = 0; i < count; ++i) connect_to(ip, port).release();
    }
  });
}

// A dual-stack IPv6 socket connected to an IPv4 listener through its IPv4-mapped address, left
// open; -1 where the system offers no IPv6. System calls only (used in a forked child).
int connect_mapped(const char* mapped, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, mapped, &a.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class NetworkMonitorTest : public ::testing::Test {
 protected:
  AlertStore store_;
};

TEST_F(NetworkMonitorTest, SuspiciousPortsAndFirstSeenAddresses) {
  auto suspicious = listen_on("127.84.1.1", 4444);
  auto uncommon = listen_on("127.84.1.2", 0);
  std::optional<testing_support::Socket> https;
  try {
    https = listen_on("127.84.1.3", 443);
  } catch (const std::system_error& e) {
    if (e.code().value() != EACCES) throw;  // without the right, that part is left out
  }
  auto later = listen_on("127.84.1.3", 0);

  std::vector<std::pair<std::string, std::uint16_t>> targets = {
      {"127.84.1.1", 4444}, {"127.84.1.1", 4444}, {"127.84.1.2", uncommon.local_port()}};
  if (https) targets.emplace_back("127.84.1.3", 443);
  auto a = client("netclient-a", targets);
  auto b = client("netclient-b", {{"127.84.1.1", 4444}});

  ProcessSnapshots snapshots;
  NetworkMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  auto alerts = store_.take();

  // One alert per process for the suspicious port, however many connections it has there.
  auto to_port = of_severity(with(alerts, "remote_ip", "127.84.1.1"), "high");
  ASSERT_EQ(to_port.size(), 2u);
  for (const auto& [child, name] : {std::pair{&a, "netclient-a"}, std::pair{&b, "netclient-b"}}) {
    auto mine = with(to_port, "pid", child->pid());
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].category, "network");
    EXPECT_EQ(mine[0].source, "network_monitor");
    EXPECT_EQ(mine[0].title, "Connection to suspicious port: 127.84.1.1:4444");
    EXPECT_EQ(mine[0].description, std::string("Process ") + name + " (PID " +
                                       std::to_string(child->pid()) +
                                       ") connected to 127.84.1.1:4444");
    EXPECT_EQ(mine[0].keys(), (Keys{"remote_ip", "remote_port", "local_port", "pid", "process"}));
    EXPECT_EQ(mine[0].details["remote_port"], 4444);
    EXPECT_GT(mine[0].details["local_port"].get<int>(), 0);
    EXPECT_EQ(mine[0].details["process"], name);
  }
  EXPECT_EQ(of_severity(with(alerts, "remote_ip", "127.84.1.1"), "low").size(), 1u);

  auto first_seen = with(alerts, "remote_ip", "127.84.1.2");
  ASSERT_EQ(first_seen.size(), 1u);
  const std::string endpoint = "127.84.1.2:" + std::to_string(uncommon.local_port());
  EXPECT_EQ(first_seen[0].severity, "low");
  EXPECT_EQ(first_seen[0].title, "First-seen connection: " + endpoint);
  EXPECT_EQ(first_seen[0].description, "Process netclient-a connected to previously unseen IP");
  EXPECT_EQ(first_seen[0].keys(), (Keys{"remote_ip", "remote_port", "pid", "process"}));
  EXPECT_EQ(first_seen[0].details["pid"], a.pid());
  EXPECT_TRUE(with(alerts, "remote_ip", "127.84.1.3").empty()) << "first met on 443";

  // A later process: its own suspicious-port alert, no first-seen one for a known address, also
  // not for the one first met on 443 now reached on another port.
  auto c = client("netclient-c", {{"127.84.1.1", 4444}, {"127.84.1.3", later.local_port()}});
  monitor.scan();
  alerts = store_.take();
  auto again = with(alerts, "remote_ip", "127.84.1.1");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].severity, "high");
  EXPECT_EQ(again[0].details["pid"], c.pid());
  if (https) {
    EXPECT_TRUE(with(alerts, "remote_ip", "127.84.1.3").empty());
  }
}

TEST_F(NetworkMonitorTest, MoreThanFiftyConnectionsOnce) {
  auto server = listen_on("127.0.0.1", 0);
  auto over = client("netcount-x", {{"127.0.0.1", server.local_port()}}, 51);
  auto at = client("netcount-y", {{"127.0.0.1", server.local_port()}}, 50);
  // The first-seen alert for 127.0.0.1 goes to whichever process the table lists first: only
  // the connection count alerts are looked at here.
  const auto counted = [](const std::vector<StoredAlert>& alerts, int pid) {
    std::vector<StoredAlert> found;
    for (const auto& alert : with(alerts, "pid", pid)) {
      if (alert.title.rfind("High connection count: ", 0) == 0) found.push_back(alert);
    }
    return found;
  };

  ProcessSnapshots snapshots;
  NetworkMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  auto alerts = store_.take();
  auto mine = counted(alerts, over.pid());
  ASSERT_EQ(mine.size(), 1u);
  const std::string pid = std::to_string(over.pid());
  EXPECT_EQ(mine[0].severity, "medium");
  EXPECT_EQ(mine[0].title, "High connection count: netcount-x (51 connections)");
  EXPECT_EQ(mine[0].description, "PID " + pid + " has 51 active connections (threshold: 50)");
  EXPECT_EQ(mine[0].keys(), (Keys{"pid", "process", "connection_count"}));
  EXPECT_EQ(mine[0].details["connection_count"], 51);
  EXPECT_TRUE(counted(alerts, at.pid()).empty());

  monitor.scan();
  EXPECT_TRUE(counted(store_.take(), over.pid()).empty());
}

TEST_F(NetworkMonitorTest, ProcessGoneByTheTimeOfItsAlert) {
  auto suspicious = listen_on("127.84.2.1", 4444);
  std::optional<ChildProcess> gone = client("netclient-g", {{"127.84.2.1", 4444}});
  const int pid = gone->pid();

  // The process monitor of the same tick took the pass; the process ended before the
  // connection monitor's turn.
  ProcessSnapshots snapshots;
  NetworkMonitor monitor(store_.manager(), snapshots);
  snapshots.take(ProcessSnapshots::Reader::PROCESS);
  gone.reset();
  monitor.scan();
  EXPECT_EQ(snapshots.passes(), 1u);
  auto mine = of_severity(with(store_.take(), "pid", pid), "high");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].description, "Process pid:" + std::to_string(pid) + " (PID " +
                                     std::to_string(pid) + ") connected to 127.84.2.1:4444");
  EXPECT_EQ(mine[0].details["process"], "pid:" + std::to_string(pid));
}

TEST_F(NetworkMonitorTest, MappedAddressesCountAsTheIPv4TheyCarry) {
  if (int probe = ::socket(AF_INET6, SOCK_STREAM, 0); probe < 0) {
    GTEST_SKIP() << "no IPv6 on this system";
  } else {
    ::close(probe);
  }
  auto suspicious = listen_on("127.84.5.1", 4444);
  auto uncommon = listen_on("127.84.5.2", 0);
  const std::uint16_t uncommon_port = uncommon.local_port();
  // Only through the mapped form; through both forms to the same host and port.
  auto mapped_only = ChildProcess::hold([&] {
    ::prctl(PR_SET_NAME, "netmapped-a");
    if (connect_mapped("::ffff:127.84.5.1", 4444) < 0 ||
        connect_mapped("::ffff:127.84.5.2", uncommon_port) < 0) {
      throw std::runtime_error("connect failed");
    }
  });
  auto both_forms = ChildProcess::hold([&] {
    ::prctl(PR_SET_NAME, "netmapped-b");
    connect_to("127.84.5.1", 4444).release();
    if (connect_mapped("::ffff:127.84.5.1", 4444) < 0) throw std::runtime_error("connect failed");
  });

  ProcessSnapshots snapshots;
  NetworkMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  auto alerts = store_.take();
  auto host_alerts = [&](const std::string& ipv4, const std::string& severity) {
    auto out = of_severity(with(alerts, "remote_ip", ipv4), severity);
    auto mapped = of_severity(with(alerts, "remote_ip", "::ffff:" + ipv4), severity);
    out.insert(out.end(), mapped.begin(), mapped.end());
    return out;
  };

  auto shown = with(host_alerts("127.84.5.1", "high"), "pid", mapped_only.pid());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Connection to suspicious port: ::ffff:127.84.5.1:4444");
  EXPECT_EQ(shown[0].description, "Process netmapped-a (PID " + std::to_string(mapped_only.pid()) +
                                      ") connected to ::ffff:127.84.5.1:4444");
  EXPECT_EQ(shown[0].details["remote_ip"], "::ffff:127.84.5.1");
  EXPECT_EQ(with(host_alerts("127.84.5.1", "high"), "pid", both_forms.pid()).size(), 1u)
      << "one connection to one host and port, whatever the form";
  EXPECT_EQ(host_alerts("127.84.5.1", "low").size(), 1u) << "one address, first seen once";

  auto first_seen = host_alerts("127.84.5.2", "low");
  ASSERT_EQ(first_seen.size(), 1u);
  EXPECT_EQ(first_seen[0].title,
            "First-seen connection: ::ffff:127.84.5.2:" + std::to_string(uncommon_port));

  // Met again in the IPv4 form, the address is known.
  auto later = client("netmapped-c", {{"127.84.5.2", uncommon_port}});
  monitor.scan();
  alerts = store_.take();
  EXPECT_TRUE(host_alerts("127.84.5.2", "low").empty());
}

// A /proc that shows the machine's socket tables and, of its processes, only `pids`: a monitor
// in kill mode that reads it can kill nothing the test did not start.
class MirrorProc {
 public:
  explicit MirrorProc(const std::vector<int>& pids) {
    fs::create_directory_symlink("/proc/net", dir_ / "net");
    for (int pid : pids) {
      fs::create_directory_symlink("/proc/" + std::to_string(pid), dir_ / std::to_string(pid));
    }
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_{"halvex-mirror-proc"};
};

TEST_F(NetworkMonitorTest, ConnectionOfAShellKilledThisTickIsNotReported) {
  testing_support::ScopedEnv mode("HALVEX_QUARANTINE_MODE", "kill");
  auto server = listen_on("127.84.6.1", 4444);
  auto connection = connect_to("127.84.6.1", 4444, true);
  int commands[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  auto shell = ChildProcess::exec("/bin/sh", {"sh"},
                                  {.keep_fds = {connection.fd()}, .stdin_fd = commands[0]});
  connection.close();
  ::close(commands[0]);
  MirrorProc proc({shell.pid()});

  // One tick: the process monitor kills the reverse shell, then the connection monitor runs.
  ProcessSnapshots snapshots({.proc_root = proc.root()});
  ProcessMonitor processes(store_.manager(), snapshots);
  NetworkMonitor connections(store_.manager(), snapshots);
  processes.scan();
  auto killed = with(store_.take(), "pid", shell.pid());
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].title, "Reverse shell killed: sh");
  connections.scan();
  ::close(commands[1]);
  EXPECT_EQ(snapshots.passes(), 2u) << "the table is read again after the kill";
  auto alerts = store_.take();
  EXPECT_TRUE(with(alerts, "remote_ip", "127.84.6.1").empty());
  EXPECT_TRUE(with(alerts, "pid", shell.pid()).empty());
}

// The agent's own calls (its feeds, its cloud) say nothing of what the user's programs reach:
// they never make an address known, so a program's first call there is still reported.
TEST_F(NetworkMonitorTest, TheAgentsOwnConnectionsNeverMakeAnAddressKnown) {
  auto listener = listen_on("127.84.7.1", 0);
  auto mine = connect_to("127.84.7.1", listener.local_port());
  ProcessSnapshots snapshots;
  NetworkMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  EXPECT_TRUE(with(store_.take(), "remote_ip", "127.84.7.1").empty());

  auto other = client("netclient-d", {{"127.84.7.1", listener.local_port()}});
  monitor.scan();
  auto first_seen = with(store_.take(), "remote_ip", "127.84.7.1");
  ASSERT_EQ(first_seen.size(), 1u);
  EXPECT_EQ(first_seen[0].details["pid"], other.pid());
}

// Socket tables written as the kernel writes /proc/net/tcp, owners given by descriptor links.
class FixtureTable : public NetworkMonitorTest {
 protected:
  FakeProc proc_;
  ProcessSnapshots snapshots_{{.proc_root = proc_.root(), .use_netlink = false}};
};

TEST_F(FixtureTable, CountsPerProcessRearmAndHiddenOwners) {
  NetworkMonitor monitor(store_.manager(), snapshots_);
  // Owned by pid 10 but never counted: a listener, a connection not yet established, and a
  // "connected" UDP socket, all on a suspicious port.
  proc_.set_net("udp", {FakeProc::tcp4_line(0, "127.0.0.1", 5000, "10.3.0.3", 4444, 1, 9003)});
  const std::vector<std::string> ignored = {
      FakeProc::tcp4_line(0, "0.0.0.0", 4444, "0.0.0.0", 0, 0x0A, 9001),
      FakeProc::tcp4_line(1, "10.0.0.9", 40000, "10.3.0.2", 4444, 0x02, 9002),
      FakeProc::tcp4_line(2, "10.0.0.9", 40001, "10.3.0.1", 4444, 0x06, 0),
  };

  const std::vector<std::pair<int, bool>> steps = {{60, true}, {60, false}, {50, false}, {60, true},
                                                   {0, false}, {60, true},  {51, false}};
  for (std::size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE(step);
    const auto [held, reported] = steps[step];
    std::vector<std::string> lines = ignored;
    std::vector<std::uint64_t> inodes = {9001, 9002, 9003};
    for (int i = 0; i < held; ++i) {
      lines.push_back(FakeProc::tcp4_line(3 + i, "10.0.0.9", 41000 + i,
                                          "10.1.0." + std::to_string(i + 1), 443, 1, 1000 + i));
      inodes.push_back(1000 + i);
    }
    // 51 connections whose owner the system does not reveal.
    for (int i = 0; i < 51; ++i) {
      lines.push_back(FakeProc::tcp4_line(100 + i, "10.0.0.9", 42000 + i,
                                          "10.2.0." + std::to_string(i + 1), 443, 1, 5000 + i));
    }
    proc_.set_net("tcp", lines);
    proc_.put({.pid = 10, .comm = "holder", .sockets = inodes});

    monitor.scan();
    auto alerts = store_.take();
    auto holder = with(alerts, "pid", 10);
    ASSERT_EQ(holder.size(), reported ? 1u : 0u);
    if (reported) {
      EXPECT_EQ(holder[0].title,
                "High connection count: holder (" + std::to_string(held) + " connections)");
      EXPECT_EQ(holder[0].details["connection_count"], held);
    }
    auto hidden = with(alerts, "pid", 0);
    ASSERT_EQ(hidden.size(), step == 0 ? 1u : 0u);
    if (step == 0) {
      EXPECT_EQ(hidden[0].title, "High connection count: unknown (51 connections)");
      EXPECT_EQ(hidden[0].description, "PID 0 has 51 active connections (threshold: 50)");
      EXPECT_EQ(hidden[0].details["process"], "unknown");
    }
    EXPECT_EQ(alerts.size(), holder.size() + hidden.size()) << "ports 443 and 4444 ignored";
  }
}

TEST_F(FixtureTable, AddressMemoryIsResetPastFiftyThousand) {
  NetworkMonitor monitor(store_.manager(), snapshots_);
  std::vector<std::string> own = {
      FakeProc::tcp4_line(0, "10.0.0.9", 40000, "10.200.0.1", 4444, 1, 1)};
  std::vector<std::uint64_t> inodes = {1};
  for (int i = 0; i < 60; ++i) {
    own.push_back(FakeProc::tcp4_line(1 + i, "10.0.0.9", 41000 + i,
                                      "10.201.0." + std::to_string(i + 1), 443, 1, 100 + i));
    inodes.push_back(100 + i);
  }
  proc_.put({.pid = 10, .comm = "holder", .sockets = inodes});

  std::vector<std::string> crowd = own;
  for (int i = 1; i <= 50001; ++i) {
    crowd.push_back(FakeProc::tcp4_line(100 + i, "10.0.0.9", 20000,
                                        "10." + std::to_string(i >> 16) + "." +
                                            std::to_string((i >> 8) & 255) + "." +
                                            std::to_string(i & 255),
                                        443, 1, 200000 + i));
  }
  proc_.set_net("tcp", crowd);
  testing_support::RecordedLog log;
  monitor.scan();
  auto alerts = store_.take();
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].title, "Connection to suspicious port: 10.200.0.1:4444");
  EXPECT_EQ(alerts[1].title, "First-seen connection: 10.200.0.1:4444");
  EXPECT_EQ(alerts[2].title, "High connection count: holder (61 connections)");
  EXPECT_EQ(alerts[3].title, "High connection count: unknown (50001 connections)");
  EXPECT_TRUE(log.has("endpoint.monitor.network", "INFO",
                      "Reset IP tracking sets (exceeded 50000 entries)"));

  // Addresses and suspicious ports are reported anew; the process above 50 is not.
  proc_.set_net("tcp", own);
  monitor.scan();
  alerts = store_.take();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].title, "Connection to suspicious port: 10.200.0.1:4444");
  EXPECT_EQ(alerts[1].title, "First-seen connection: 10.200.0.1:4444");
  EXPECT_EQ(log.messages("endpoint.monitor.network").size(), 1u) << "no second reset";
}

// Connection attempts: ports of every connection a process started and addresses of those still
// unanswered (SYN-SENT), counted over a minute; a scan is reported once per process per hour.
TEST_F(FixtureTable, PortScansByPortsOrUnansweredAddressesWithinAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + 24h;
  NetworkMonitor monitor(store_.manager(), snapshots_, [&] { return now; });
  constexpr unsigned ESTABLISHED = 0x01, SYN_SENT = 0x02;
  // `count` connections of pid 20 ("scanner"), to ports from `first_port` (one address) or to
  // addresses (one port) in the given state.
  auto table = [&](int count, int first_port, bool spread_addresses, unsigned state) {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> inodes;
    for (int i = 0; i < count; ++i) {
      const std::string ip =
          spread_addresses ? "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)
                           : std::string("10.9.0.1");
      const int port = spread_addresses ? 22 : first_port + i;
      lines.push_back(FakeProc::tcp4_line(i, "10.0.0.9", 30000 + i, ip,
                                          static_cast<std::uint16_t>(port), state, 7000 + i));
      inodes.push_back(7000 + i);
    }
    proc_.set_net("tcp", lines);
    proc_.put({.pid = 20, .comm = "scanner", .sockets = inodes});
  };
  auto scans = [&] {
    std::vector<StoredAlert> out;
    for (auto& alert : store_.take()) {
      if (alert.title.rfind("Port scan from ", 0) == 0) out.push_back(alert);
    }
    return out;
  };

  struct Step {
    int count;
    int first_port;
    bool spread;
    unsigned state;
    std::chrono::seconds later;  // clock moved before the scan
    bool reported;
  };
  const std::vector<Step> steps = {
      {100, 1000, false, SYN_SENT, 0s, false},    // 100 ports: not more than 100
      {50, 2000, false, ESTABLISHED, 30s, true},  // 150 within the minute, answered or not
      {120, 3000, false, SYN_SENT, 60s, false},   // once per hour
      {60, 4000, false, SYN_SENT, 3600s, false},  // an hour on: 60 in the minute
      {60, 5000, false, SYN_SENT, 30s, true},     // 120 in the minute, an hour after the alert
      {60, 6000, false, SYN_SENT, 3700s, false},  // the older ones forgotten
      {51, 0, true, ESTABLISHED, 3700s, false},   // 51 addresses that answered: a busy program
      {51, 0, true, SYN_SENT, 1s, true},          // 51 that did not: a sweep
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    now += step.later;
    table(step.count, step.first_port, step.spread, step.state);
    monitor.scan();
    auto reported = scans();
    ASSERT_EQ(reported.size(), step.reported ? 1u : 0u);
    if (!step.reported) continue;
    EXPECT_EQ(reported[0].title, "Port scan from scanner");
    EXPECT_EQ(reported[0].severity, "medium");
    EXPECT_EQ(reported[0].category, "network");
    EXPECT_EQ(reported[0].details["pid"], 20);
  }
}

TEST_F(FixtureTable, UnreadableTableEndsTheScan) {
  NetworkMonitor monitor(store_.manager(), snapshots_);
  // A table that is there but cannot be read (here a directory where the file should be).
  fs::create_directories(proc_.root() / "net" / "tcp");
  proc_.put({.pid = 10, .comm = "holder"});
  EXPECT_THROW(monitor.scan(), std::system_error);
  EXPECT_TRUE(store_.take().empty());
}

}  // namespace
