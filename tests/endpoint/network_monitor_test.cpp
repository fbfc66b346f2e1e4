// The connection monitor on real loopback connections held by child processes, and on fixture
// socket tables for the owners the system hides and the address memory limit.
#include "endpoint/monitor/network_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <system_error>

#include "tests/endpoint/monitor_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_proc.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/recorded_log.h"

namespace {

using namespace std::chrono_literals;
using endpoint::monitor::NetworkMonitor;
using endpoint::monitor::ProcessSnapshots;
using monitor_test::AlertStore;
using monitor_test::StoredAlert;
using monitor_test::with;
using testing_support::ChildProcess;
using testing_support::connect_to;
using testing_support::FakeProc;
using testing_support::listen_on;
using Keys = std::vector<std::string>;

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

  ProcessSnapshots snapshots;
  NetworkMonitor monitor(store_.manager(), snapshots);
  monitor.scan();
  auto alerts = store_.take();
  auto mine = with(alerts, "pid", over.pid());
  ASSERT_EQ(mine.size(), 1u);
  const std::string pid = std::to_string(over.pid());
  EXPECT_EQ(mine[0].severity, "medium");
  EXPECT_EQ(mine[0].title, "High connection count: netcount-x (51 connections)");
  EXPECT_EQ(mine[0].description, "PID " + pid + " has 51 active connections (threshold: 50)");
  EXPECT_EQ(mine[0].keys(), (Keys{"pid", "process", "connection_count"}));
  EXPECT_EQ(mine[0].details["connection_count"], 51);
  EXPECT_TRUE(with(alerts, "pid", at.pid()).empty());

  monitor.scan();
  EXPECT_TRUE(with(store_.take(), "pid", over.pid()).empty());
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

}  // namespace
