// The network scan on the real machine: the system's own ip, netstat and socket table, loopback
// connections made by the test, and a neighbour table inside network namespaces of the test's
// own (root only). No packet leaves loopback or those namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/network/scanner.h"
#include "platform/host_command.h"
#include "tests/support/http_server.h"
#include "tests/support/recorded_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent::network::NetworkFinding;
using agent::network::NetworkScanner;
namespace fs = std::filesystem;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

sockaddr_in ipv4_address(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A listening socket on `address`, on `port` (0: any); -1 when the port is taken.
int listen_on(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = ipv4_address(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connect_to(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = ipv4_address(address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A dual-stack IPv6 socket connected to an IPv4 listener through its IPv4-mapped address; -1
// where the system offers no IPv6.
int connect_mapped(const char* ipv4, int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET6, ("::ffff:" + std::string(ipv4)).c_str(), &a.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> messages(const std::vector<NetworkFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.message);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class ScannerSystemTest : public ::testing::Test {
 protected:
  std::unique_ptr<NetworkScanner> make_scanner(const std::string& ips) {
    server_.script("/ips", {{.body = ips}});
    NetworkScanner::Options options;
    options.data_dir = dir_ / "data";
    options.feed_dir = dir_ / "data" / "feeds";
    options.sources = agent::network::FeedSources{{{"feodo_ips", server_.url("/ips")}},
                                                  server_.url("/nrd")};
    auto scanner = std::make_unique<NetworkScanner>(agent::AgentConfig{}, std::move(options));
    scanner->initial_load();
    return scanner;
  }

  testing_support::TempDir dir_{"halvex-scan-system"};
  testing_support::HttpServer server_;
  testing_support::RecordedLog log_;
};

TEST_F(ScannerSystemTest, LoopbackConnectionsToABlocklistedAddressAndASuspiciousPort) {
  // A blocklisted 127.0.0.x address, and a suspicious port on another one.
  Fd bad_server(listen_on("127.0.0.7", 0));
  ASSERT_GE(bad_server.fd, 0);
  int suspicious_port = 0;
  Fd port_server(-1);
  for (int port : agent::network::SUSPICIOUS_PORTS) {
    port_server.fd = listen_on("127.0.0.9", port);
    if (port_server.fd >= 0) {
      suspicious_port = port;
      break;
    }
  }
  if (port_server.fd < 0) GTEST_SKIP() << "every suspicious port on 127.0.0.9 is taken";
  Fd to_bad(connect_to("127.0.0.7", port_of(bad_server.fd)));
  Fd to_port(connect_to("127.0.0.9", suspicious_port));
  ASSERT_GE(to_bad.fd, 0);
  ASSERT_GE(to_port.fd, 0);
  const std::string threat = "Active connection to known-bad IP: 127.0.0.7";
  const std::string port =
      "Connection to suspicious port: 127.0.0.9:" + std::to_string(suspicious_port);

  const bool netstat = platform::run_command({"netstat", "-an"}, 10s).has_value();
  if (netstat) {
    auto scanner = make_scanner("127.0.0.7\n");
    auto found = messages(scanner->scan());
    EXPECT_TRUE(contains(found, threat));
    EXPECT_TRUE(contains(found, port));
  }

  // The same connections through the socket table, as on a system without netstat.
  testing_support::TempDir empty_bin("halvex-no-netstat");
  testing_support::ScopedEnv path("PATH", empty_bin.path().string());
  auto scanner = make_scanner("127.0.0.7\n");
  auto found = messages(scanner->scan());
  EXPECT_TRUE(contains(found, threat));
  EXPECT_TRUE(contains(found, port));
  EXPECT_EQ(log_.count_containing("netstat is not installed"), 1u);
  if (!netstat) GTEST_SKIP() << "netstat is not installed; only the socket table was checked";
}

TEST_F(ScannerSystemTest, HeldBlocklistedConnectionsAreReportedOnceNotAgainNextCycle) {
  // One connection to a blocklisted address, one more through a dual-stack socket to another.
  Fd plain_server(listen_on("127.0.12.7", 0));
  Fd mapped_server(listen_on("127.0.12.8", 0));
  ASSERT_GE(plain_server.fd, 0);
  ASSERT_GE(mapped_server.fd, 0);
  Fd plain(connect_to("127.0.12.7", port_of(plain_server.fd)));
  ASSERT_GE(plain.fd, 0);
  Fd mapped(connect_mapped("127.0.12.8", port_of(mapped_server.fd)));
  const std::string threat = "Active connection to known-bad IP: 127.0.12.7";

  auto mentions_mapped = [](const std::string& m) {
    return m.find("127.0.12.8") != std::string::npos;
  };
  // `mapped_form`: the address as this path must show it; empty: either form.
  auto two_cycles = [&](const std::string& mapped_form) {
    auto scanner = make_scanner("127.0.12.7\n127.0.12.8\n");
    auto first = messages(scanner->scan());
    EXPECT_EQ(std::count(first.begin(), first.end(), threat), 1) << ::testing::PrintToString(first);
    if (mapped.fd >= 0) {
      EXPECT_EQ(std::count_if(first.begin(), first.end(), mentions_mapped), 1)
          << ::testing::PrintToString(first);
      if (!mapped_form.empty()) {
        EXPECT_TRUE(contains(first, "Active connection to known-bad IP: " + mapped_form));
      }
    }
    auto second = messages(scanner->scan());
    EXPECT_FALSE(contains(second, threat)) << "the first cycle's keys outlive it";
    EXPECT_EQ(std::count_if(second.begin(), second.end(), mentions_mapped), 0);
  };

  const bool netstat = platform::run_command({"netstat", "-an"}, 10s).has_value();
  if (netstat) {
    SCOPED_TRACE("netstat");
    two_cycles("");  // net-tools prints a mapped address in its IPv4 form, others may not
  }
  {
    // The socket table gives the address as the kernel holds it.
    SCOPED_TRACE("socket table");
    testing_support::TempDir empty_bin("halvex-no-netstat");
    testing_support::ScopedEnv path("PATH", empty_bin.path().string());
    two_cycles("::ffff:127.0.12.8");
  }
  if (mapped.fd < 0) GTEST_SKIP() << "no IPv6 on this system: the dual-stack part was left out";
  if (!netstat) GTEST_SKIP() << "netstat is not installed; only the socket table was checked";
}

// Two network namespaces joined by a veth pair, removed again whatever happens.
class Namespaces {
 public:
  Namespaces() {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(serial++);
    a_ = "halvex-" + tag + "-a";
    b_ = "halvex-" + tag + "-b";
    link_a_ = "hx" + tag + "a";
    link_b_ = "hx" + tag + "b";
  }
  ~Namespaces() {
    for (const auto& ns : created_) run({"ip", "netns", "del", ns});
    run({"ip", "link", "del", link_a_});  // only left when moving it into a namespace failed
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Sets up 192.0.2.1 (in a) and 192.0.2.2 with MAC `mac_b` (in b); false with the failing step.
  bool set_up(const std::string& mac_b, std::string& failed) {
    auto step = [&](std::vector<std::string> argv) {
      if (run(argv)) return true;
      for (const auto& a : argv) failed += a + " ";
      return false;
    };
    if (!step({"ip", "netns", "add", a_})) return false;
    created_.push_back(a_);
    if (!step({"ip", "netns", "add", b_})) return false;
    created_.push_back(b_);
    return step({"ip", "link", "add", link_a_, "netns", a_, "type", "veth", "peer", "name",
                 link_b_, "netns", b_}) &&
           step({"ip", "-n", b_, "link", "set", link_b_, "address", mac_b}) &&
           step({"ip", "-n", a_, "addr", "add", "192.0.2.1/24", "dev", link_a_}) &&
           step({"ip", "-n", b_, "addr", "add", "192.0.2.2/24", "dev", link_b_}) &&
           step({"ip", "-n", a_, "link", "set", link_a_, "up"}) &&
           step({"ip", "-n", b_, "link", "set", link_b_, "up"});
  }

  fs::path path_a() const { return fs::path("/run/netns") / a_; }

 private:
  static bool run(const std::vector<std::string>& argv) {
    auto result = platform::run_command(argv, 20s);
    return result && result->exit_status == 0;
  }

  std::string a_, b_, link_a_, link_b_;
  std::vector<std::string> created_;
};

TEST_F(ScannerSystemTest, NewDeviceOnARealNeighbourTableInsideTestNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  if (!platform::run_command({"ip", "-V"}, 10s)) GTEST_SKIP() << "ip is not installed";
  Namespaces ns;
  std::string failed;
  const std::string mac_b = "02:00:5e:10:00:02";
  if (!ns.set_up(mac_b, failed)) GTEST_SKIP() << "cannot set up namespaces: " << failed;

  auto scanner = make_scanner("");
  const std::string expected = "New device on network: " + mac_b + " (192.0.2.2)";
  std::vector<std::string> found, again;
  std::string error;
  // Only this thread enters namespace a; the commands the scan starts from it inherit it.
  std::thread inside([&] {
    Fd target(::open(ns.path_a().c_str(), O_RDONLY | O_CLOEXEC));
    if (target.fd < 0 || ::setns(target.fd, CLONE_NEWNET) != 0) {
      error = "setns failed";
      return;
    }
    // One datagram to b makes the kernel resolve b's address: a real neighbour entry.
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto to = ipv4_address("192.0.2.2", 9);
    for (int attempt = 0; attempt < 50 && !contains(found, expected); ++attempt) {
      ::sendto(udp.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(100ms);
      auto findings = messages(scanner->scan());
      found.insert(found.end(), findings.begin(), findings.end());
    }
    again = messages(scanner->scan());
  });
  inside.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(std::count(found.begin(), found.end(), expected), 1) << ::testing::PrintToString(found);
  EXPECT_FALSE(contains(again, expected));
  EXPECT_EQ(scanner->blocklist_stats().device_count, 1u);
}

}  // namespace
